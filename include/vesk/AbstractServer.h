// SPDX-License-Identifier: MIT
#ifndef VESK_ABSTRACTSERVER_H
#define VESK_ABSTRACTSERVER_H

#include <vesk/vesk_export.h>

#include <QHostAddress>
#include <QObject>

class QTcpServer;
class QWebSocketServer;

namespace vesk {

class HttpRequest;
class Logger;
class LoggerFactory;

/**
 * The base of an application's HTTP server on one TCP port. It creates one HttpRequest per
 * accepted connection and hands each complete request to newHttpConnection(); WebSocket
 * upgrade requests go to the QWebSocketServer returned by webSocketServer(). Requests are
 * QObject children of the server; the server never deletes one itself.
 */
class VESK_EXPORT AbstractServer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AbstractServer)

public:
    explicit AbstractServer(QObject* parent = nullptr);

    /** Called once for each request whose head is complete. The result is ignored. */
    virtual bool newHttpConnection(HttpRequest* request) = 0;

    /** The server that takes WebSocket upgrades on this port; asked anew at every upgrade. */
    virtual QWebSocketServer* webSocketServer() const { return nullptr; }

    /** Makes the factory of every Logger of this server and its requests. Never null. */
    virtual LoggerFactory* createLoggerFactory();

    LoggerFactory* getLoggerFactory();

    /**
     * Starts listening; returns what QTcpServer::listen() returns. Ports above 32767 are
     * passed as the negative number with the same bits, e.g. qint16(40000).
     */
    bool listen(qint16 port, const QHostAddress& host = QHostAddress::Any);

private Q_SLOTS:
    void slotNewConnection();

private:
    QTcpServer* mSvr;
    LoggerFactory* mLoggerFactory;
    Logger* mLogger;
};

} // namespace vesk

#endif // VESK_ABSTRACTSERVER_H
