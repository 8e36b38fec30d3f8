// SPDX-License-Identifier: MIT
#ifndef VESK_INTERNAL_LISTENER_H
#define VESK_INTERNAL_LISTENER_H

#include <QPointer>
#include <QSslConfiguration>
#include <QTcpServer>

#include <optional>

namespace vesk {
class Logger;
} // namespace vesk

namespace vesk::internal {

class ServerCore;

/**
 * The server's listening socket. Without TLS it accepts plain QTcpSockets as QTcpServer does;
 * with a TLS configuration it makes each accepted connection a QSslSocket that starts the
 * server handshake, and offers it at once, so that the request that reads it also times its
 * handshake. A failed handshake is logged once and ends the connection. Its sockets are its
 * children, each with its connection as a child of its own.
 */
class Listener : public QTcpServer
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Listener)

public:
    explicit Listener(QObject* parent);

    /**
     * Listens on @a host and @a port, and guards accepting: a failed accept, or no descriptor
     * left for one, pauses accepting for a while instead of giving up or spinning.
     */
    bool start(const QHostAddress& host, quint16 port, Logger* logger);

    /** TLS for connections accepted from now on; a configuration without certificate: none. */
    void setTls(const std::optional<QSslConfiguration>& configuration, Logger* logger);

    /** The server's private side, for the tests' hooks. */
    ServerCore* core = nullptr;

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    std::optional<QSslConfiguration> mTls;
    QPointer<Logger> mLogger;
};

} // namespace vesk::internal

#endif // VESK_INTERNAL_LISTENER_H
