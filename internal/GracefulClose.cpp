// SPDX-License-Identifier: MIT
#include "internal/GracefulClose.h"

#include <vesk/Logger.h>

#include "internal/OutgoingQueue.h"
#include "internal/Trace.h"

#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

namespace vesk::internal {

namespace {

    // Bounds on what a client that keeps sending may cost: a client that reads its answer
    // stops sending, or closes, well within these.
    constexpr int idleMsec = 2000;
    constexpr int totalMsec = 10000;
    constexpr qint64 discardLimit = 64 * 1024 * 1024;

} // namespace

void GracefulClose::start(QTcpSocket* socket)
{
    new GracefulClose(socket, idleMsec, totalMsec, discardLimit);
}

void GracefulClose::startBrief(QTcpSocket* socket)
{
    auto* close = new GracefulClose(socket, briefCloseMsec, briefCloseMsec, 64 * 1024);
    // Counted from the refusal, not from the end of the answer: a client that reads the
    // answer slowly gains nothing either.
    QTimer::singleShot(briefCloseMsec, close, &GracefulClose::finish);
}

void GracefulClose::abortIfStalled(QTcpSocket* socket, int stallMsec, Logger* logger)
{
    auto* timer = new QTimer(socket);
    timer->setSingleShot(true);
    timer->setInterval(stallMsec);
    const QPointer<Logger> log(logger);
    connect(timer, &QTimer::timeout, socket, [socket, stallMsec, log]() {
        if (Logger* to = log) {
            VESK_WARNING(to,
                         QStringLiteral("stalled while closing: no progress for %1 ms, aborting")
                                 .arg(stallMsec));
        }
        reset(socket);
    });
    connect(socket, &QTcpSocket::bytesWritten, timer, qOverload<>(&QTimer::start));
    if (auto* tls = qobject_cast<QSslSocket*>(socket))
        connect(tls, &QSslSocket::encryptedBytesWritten, timer, qOverload<>(&QTimer::start));
    timer->start();
}

GracefulClose::GracefulClose(QTcpSocket* socket, int idle, int total, qint64 limit)
    : QObject(socket),
      mSocket(socket),
      mTotalMsec(total),
      mDiscardLimit(limit),
      mIdle(new QTimer(this)),
      mDiscarded(0),
      mShut(false)
{
    mSince.start();
    // Nobody else reads the socket now. Who waits for its end (the server's count, requests
    // that served it earlier) stays connected.
    disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
    socket->setReadBufferSize(0);
    connect(socket, &QTcpSocket::readyRead, this, &GracefulClose::discard);
    connect(socket, &QTcpSocket::bytesWritten, this, &GracefulClose::shutDownSending);
    if (auto* tls = qobject_cast<QSslSocket*>(socket)) {
        connect(tls, &QSslSocket::encryptedBytesWritten, this, &GracefulClose::shutDownSending);
        connect(tls, &QSslSocket::encryptedBytesWritten, mIdle, qOverload<>(&QTimer::start));
    }
    // Queued: a socket that is being destroyed says it disconnected from inside its destructor,
    // where it must not be touched; this object goes with it before the call would run.
    connect(socket, &QTcpSocket::disconnected, this, &GracefulClose::finish, Qt::QueuedConnection);
    mIdle->setSingleShot(true);
    mIdle->setInterval(idle);
    connect(mIdle, &QTimer::timeout, this, &GracefulClose::finish);
    mIdle->start();
    // Progress either way keeps the connection: the answer still going out, or the client's
    // bytes coming in.
    connect(socket, &QTcpSocket::bytesWritten, mIdle, qOverload<>(&QTimer::start));
    shutDownSending();
    discard();
}

// Only once the whole response is in the kernel: shutting down earlier would cut it short.
void GracefulClose::shutDownSending()
{
    if (mShut || !mSocket || bytesStillToSend(mSocket) > 0)
        return;
    mShut = true;
    // The answer is out: from here on only the client's leftovers are waited for, and not long.
    mSince.start();
    QTimer::singleShot(mTotalMsec, this, &GracefulClose::finish);
#ifdef Q_OS_UNIX
    ::shutdown(int(mSocket->socketDescriptor()), SHUT_WR);
#endif
}

void GracefulClose::discard()
{
    if (!mSocket)
        return;
    const qint64 n = mSocket->skip(mSocket->bytesAvailable());
    if (n > 0) {
        mDiscarded += n;
        mIdle->start();
    }
    if (mDiscarded > mDiscardLimit || (mShut && mSince.elapsed() > mTotalMsec))
        finish();
}

void GracefulClose::reset(QAbstractSocket* socket)
{
#ifdef Q_OS_UNIX
    const qintptr fd = socket->socketDescriptor();
    if (fd >= 0) {
        const linger now{ 1, 0 };
        ::setsockopt(int(fd), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
#endif
    socket->abort();
}

void GracefulClose::finish()
{
    if (!mSocket)
        return;
    QAbstractSocket* socket = mSocket;
    mSocket = nullptr;
    disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    socket->deleteLater();
}

} // namespace vesk::internal
