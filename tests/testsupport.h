// SPDX-License-Identifier: MIT
#ifndef VESK_TESTSUPPORT_H
#define VESK_TESTSUPPORT_H

#include <vesk/AbstractServer.h>
#include <vesk/HttpRequest.h>
#include <vesk/Logger.h>

#include <QList>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QWebSocketServer>

#include <functional>
#include <memory>

namespace vesk::test {

/** Appends "LEVEL text" for every message instead of printing it. */
class RecordingLogger : public Logger
{
public:
    RecordingLogger(LoggerFactory* factory, QObject* parent, std::shared_ptr<QStringList> lines)
        : Logger(factory, parent), mLines(std::move(lines))
    { }
    void debug(const QString& message) override
    {
        mLines->append(QStringLiteral("DEBUG ") + message);
    }
    void warning(const QString& message) override
    {
        mLines->append(QStringLiteral("WARNING ") + message);
    }
    void error(const QString& message) override
    {
        mLines->append(QStringLiteral("ERROR ") + message);
    }

private:
    // Shared: on server destruction the factory and the server's members go before requests.
    std::shared_ptr<QStringList> mLines;
};

/** Makes RecordingLoggers that all append to one shared list. */
class RecordingLoggerFactory : public LoggerFactory
{
public:
    explicit RecordingLoggerFactory(QObject* parent, std::shared_ptr<QStringList> lines)
        : LoggerFactory(parent), mLines(std::move(lines))
    { }
    Logger* createLogger(QObject* parent) override
    {
        return new RecordingLogger(this, parent, mLines);
    }

private:
    std::shared_ptr<QStringList> mLines;
};

/**
 * A server on 127.0.0.1 with an ephemeral port that records its requests and runs an optional
 * handler for each. By default it logs into `lines` instead of the message log.
 */
class TestServer : public AbstractServer
{
public:
    using Handler = std::function<void(HttpRequest*)>;

    explicit TestServer(Handler handler = {}, bool recordLog = true)
        : handler(std::move(handler)), recordLog(recordLog)
    {
        if (!listen(0, QHostAddress::LocalHost))
            qFatal("TestServer cannot listen");
    }

    quint16 port() const
    {
        return findChild<QTcpServer*>(QString(), Qt::FindDirectChildrenOnly)->serverPort();
    }

    bool newHttpConnection(HttpRequest* request) override
    {
        requests.append(request);
        if (handler)
            handler(request);
        return true;
    }

    QWebSocketServer* webSocketServer() const override { return wsServer; }

    LoggerFactory* createLoggerFactory() override
    {
        if (!recordLog)
            return AbstractServer::createLoggerFactory();
        return new RecordingLoggerFactory(this, log);
    }

    /** Lines logged by this server's objects whose text starts with @a prefix. */
    QStringList logged(const QString& prefix) const
    {
        QStringList out;
        for (const QString& line : *log) {
            if (line.startsWith(prefix))
                out.append(line);
        }
        return out;
    }

    Handler handler;
    bool recordLog;
    QList<QPointer<HttpRequest>> requests;
    QWebSocketServer* wsServer = nullptr;
    std::shared_ptr<QStringList> log = std::make_shared<QStringList>();
};

/** A connected pair of loopback sockets, for streams without HTTP. */
class SocketPair
{
public:
    SocketPair()
    {
        server.listen(QHostAddress::LocalHost, 0);
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        if (!server.waitForNewConnection(5000) || !client.waitForConnected(5000))
            qFatal("SocketPair cannot connect");
        accepted = server.nextPendingConnection();
    }

    QTcpServer server;
    QTcpSocket client;
    QTcpSocket* accepted = nullptr;
};

/** Connects a client socket to @a port on 127.0.0.1 and waits until it is connected. */
inline bool connectClient(QTcpSocket& client, quint16 port)
{
    client.connectToHost(QHostAddress::LocalHost, port);
    return client.waitForConnected(5000);
}

/**
 * Reads everything until the peer closes the connection (or 5 s pass) and returns it.
 */
inline QByteArray readUntilClosed(QTcpSocket& client, int timeoutMsec = 5000)
{
    QByteArray all;
    QElapsedTimer timer;
    timer.start();
    while (client.state() != QAbstractSocket::UnconnectedState && timer.elapsed() < timeoutMsec) {
        QTest::qWait(5);
        all += client.readAll();
    }
    all += client.readAll();
    return all;
}

} // namespace vesk::test

#endif // VESK_TESTSUPPORT_H
