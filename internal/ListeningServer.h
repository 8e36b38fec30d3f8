// SPDX-License-Identifier: MIT
#ifndef VESK_INTERNAL_LISTENINGSERVER_H
#define VESK_INTERNAL_LISTENINGSERVER_H

#include <QPointer>
#include <QSslConfiguration>
#include <QTcpServer>

#include <optional>

namespace vesk {
class Logger;
} // namespace vesk

namespace vesk::internal {

/**
 * The server's listening socket. Without TLS it accepts plain QTcpSockets as QTcpServer does;
 * with a TLS configuration it makes each accepted connection a QSslSocket that starts the
 * server handshake, and offers it at once, so that the request that reads it also times its
 * handshake. A failed handshake is logged once and ends the connection.
 */
class ListeningServer : public QTcpServer
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ListeningServer)

public:
    explicit ListeningServer(QObject* parent);

    /** TLS for connections accepted from now on; a configuration without certificate: none. */
    void setTls(const std::optional<QSslConfiguration>& configuration, Logger* logger);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    std::optional<QSslConfiguration> mTls;
    QPointer<Logger> mLogger;
};

} // namespace vesk::internal

#endif // VESK_INTERNAL_LISTENINGSERVER_H
