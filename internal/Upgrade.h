// SPDX-License-Identifier: MIT
#ifndef VESK_INTERNAL_UPGRADE_H
#define VESK_INTERNAL_UPGRADE_H

#include <QBasicTimer>
#include <QObject>
#include <QPointer>

class QTcpSocket;
class QWebSocketServer;

namespace vesk {
class Logger;
} // namespace vesk

namespace vesk::internal {

/**
 * Bounds what a socket handed to the WebSocket server may hold unsent. The WebSocket side
 * answers every ping with a pong and queues every message whole, so a client that sends and
 * never reads would otherwise grow the server without end. After each read the WebSocket side
 * has handled, as bytes leave, and once a second (what the application sends raises no signal
 * of the socket), this checks the socket's unsent bytes; past the bound it
 * says so once and aborts the socket. A child of the socket: it goes with it.
 */
class Upgrade : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Upgrade)

public:
    /**
     * Hands @a socket, its whole handshake still unread, to @a server, and bounds what it may
     * hold unsent afterwards (@a maxUnsent 0 or less: no bound). Without a server the socket
     * is closed.
     */
    static void handOver(QTcpSocket* socket, QWebSocketServer* server, qint64 maxUnsent,
                         Logger* logger);
    /** Watches @a socket, already handed over; @a maxUnsent 0 or less: no bound. */
    static void watch(QTcpSocket* socket, qint64 maxUnsent, Logger* logger);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    Upgrade(QTcpSocket* socket, qint64 maxUnsent, Logger* logger);

    void schedule();
    void check();

    QTcpSocket* mSocket;
    qint64 mMaxUnsent;
    QPointer<Logger> mLogger;
    bool mScheduled;
    QBasicTimer mWaiting;
};

} // namespace vesk::internal

#endif // VESK_INTERNAL_UPGRADE_H
