// SPDX-License-Identifier: MIT
#include "internal/Upgrade.h"

#include <vesk/Logger.h>

#include "internal/GracefulClose.h"
#include "internal/OutgoingQueue.h"
#include "internal/Trace.h"

#include <QSslSocket>
#include <QTcpSocket>
#include <QTimerEvent>
#include <QWebSocketServer>

namespace vesk::internal {

void Upgrade::handOver(QTcpSocket* sock, QWebSocketServer* server, qint64 maxUnsent, Logger* logger)
{
    if (!server) {
        VESK_DEBUG(logger, QStringLiteral("no websocket server available for websocket upgrade"));
        sock->close();
        sock->deleteLater();
        return;
    }
    // The WebSocket side reads as it likes.
    sock->setReadBufferSize(0);
    // The handshake is already buffered, put back by the connection that parsed its head;
    // handleConnection() announces buffered bytes to the WebSocket side itself.
    server->handleConnection(sock);
    watch(sock, maxUnsent, logger);
}

void Upgrade::watch(QTcpSocket* socket, qint64 maxUnsent, Logger* logger)
{
    if (maxUnsent > 0)
        new Upgrade(socket, maxUnsent, logger);
}

Upgrade::Upgrade(QTcpSocket* socket, qint64 maxUnsent, Logger* logger)
    : QObject(socket), mSocket(socket), mMaxUnsent(maxUnsent), mLogger(logger), mScheduled(false)
{
    // Connected after the hand-over, and checked on a posted call besides: the WebSocket side
    // has then handled the read, pongs written, whether it reads directly or queued.
    connect(socket, &QTcpSocket::readyRead, this, &Upgrade::schedule);
    connect(socket, &QTcpSocket::bytesWritten, this, &Upgrade::schedule);
    if (auto* tls = qobject_cast<QSslSocket*>(socket))
        connect(tls, &QSslSocket::encryptedBytesWritten, this, &Upgrade::schedule);
    // A socket whose kernel buffer is full takes what the application sends without a word:
    // looked at once a second besides.
    mWaiting.start(1000, this);
    schedule();
}

void Upgrade::schedule()
{
    if (mScheduled)
        return;
    mScheduled = true;
    QMetaObject::invokeMethod(this, &Upgrade::check, Qt::QueuedConnection);
}

void Upgrade::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == mWaiting.timerId())
        check();
    else
        QObject::timerEvent(event);
}

void Upgrade::check()
{
    mScheduled = false;
    const qint64 unsent = bytesStillToSend(mSocket);
    if (unsent <= mMaxUnsent || mSocket->state() == QAbstractSocket::UnconnectedState)
        return;
    mWaiting.stop();
    if (Logger* logger = mLogger) {
        VESK_WARNING(logger,
                     QStringLiteral("websocket: %1 bytes unsent to %2, closing")
                             .arg(QString::number(unsent), mSocket->peerAddress().toString()));
    }
    disconnect(mSocket, nullptr, this, nullptr);
    GracefulClose::reset(mSocket);
}

} // namespace vesk::internal
