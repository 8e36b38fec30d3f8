// SPDX-License-Identifier: MIT
#include "internal/UpgradedSocket.h"

#include <vesk/Logger.h>

#include "internal/Outgoing.h"
#include "internal/Trace.h"

#include <QSslSocket>
#include <QTcpSocket>
#include <QTimerEvent>

namespace vesk::internal {

void UpgradedSocket::watch(QTcpSocket* socket, qint64 maxUnsent, Logger* logger)
{
    if (maxUnsent > 0)
        new UpgradedSocket(socket, maxUnsent, logger);
}

UpgradedSocket::UpgradedSocket(QTcpSocket* socket, qint64 maxUnsent, Logger* logger)
    : QObject(socket), mSocket(socket), mMaxUnsent(maxUnsent), mLogger(logger), mScheduled(false)
{
    // Connected after the hand-over, and checked on a posted call besides: the WebSocket side
    // has then handled the read, pongs written, whether it reads directly or queued.
    connect(socket, &QTcpSocket::readyRead, this, &UpgradedSocket::schedule);
    connect(socket, &QTcpSocket::bytesWritten, this, &UpgradedSocket::schedule);
    if (auto* tls = qobject_cast<QSslSocket*>(socket))
        connect(tls, &QSslSocket::encryptedBytesWritten, this, &UpgradedSocket::schedule);
    // A socket whose kernel buffer is full takes what the application sends without a word:
    // looked at once a second besides.
    mWaiting.start(1000, this);
    schedule();
}

void UpgradedSocket::schedule()
{
    if (mScheduled)
        return;
    mScheduled = true;
    QMetaObject::invokeMethod(this, &UpgradedSocket::check, Qt::QueuedConnection);
}

void UpgradedSocket::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == mWaiting.timerId())
        check();
    else
        QObject::timerEvent(event);
}

void UpgradedSocket::check()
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
    mSocket->abort();
}

} // namespace vesk::internal
