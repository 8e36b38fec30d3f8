// SPDX-License-Identifier: MIT
#include "internal/Connection.h"

#include <vesk/AbstractServer.h>
#include <vesk/HttpRequest.h>
#include <vesk/Logger.h>

#include "internal/Exchange.h"
#include "internal/GracefulClose.h"
#include "internal/Http1Session.h"
#include "internal/HttpDate.h"
#include "internal/OutgoingQueue.h"
#include "internal/ServerCore.h"
#include "internal/Trace.h"

#include <QDateTime>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimerEvent>

#include <algorithm>
#include <utility>

namespace vesk::internal {

// The connection's trace goes through the exchange it reads for, whose Logger the application's
// factory made; between exchanges through the server's.
HttpRequest* Connection::traced() const
{
    for (auto it = mExchanges.crbegin(); it != mExchanges.crend(); ++it) {
        if (!(*it)->ended)
            return (*it)->q;
    }
    return nullptr;
}

bool traceEnabled(const Connection* connection, LogLevel level)
{
    if (const HttpRequest* request = connection->traced())
        return traceEnabled(request, level);
    const Logger* logger = connection->serverLogger();
    return logger && logger->isEnabled(level);
}

Logger* traceLogger(Connection* connection)
{
    if (HttpRequest* request = connection->traced())
        return traceLogger(request);
    return connection->serverLogger();
}

bool Framing::serves(const ExchangeState* exchange) const
{
    return !exchange->ended && mConnection->isOpen();
}

bool Framing::stopping() const
{
    return mConnection->stopping();
}

const QString& Framing::date() const
{
    return mConnection->date();
}

Connection::Connection(QTcpSocket* socket, ServerCore* core)
    : QObject(socket),
      mCore(core),
      mSocket(socket),
      mSettings(core->settings),
      mHandingOver(nullptr),
      mDying(nullptr),
      mOpen(true),
      mClosing(false),
      mInRead(false),
      mReadAgain(false),
      mReadPosted(false),
      mReadWanted(false),
      mOutputWait(false),
      mOutputResumeAt(0),
      mPeerAddress(socket->peerAddress()),
      mPeerPort(socket->peerPort()),
      mAcceptedAtMsecs(QDateTime::currentMSecsSinceEpoch())
{
    mAccepted.start();
    mFraming = core->framingFactory ? core->framingFactory(this)
                                    : std::make_unique<Http1Session>(this);
    connect(socket, &QTcpSocket::readyRead, this, &Connection::onReadyRead);
    connect(socket, &QTcpSocket::disconnected, this, &Connection::onDisconnected);
    // Progress either way moves the stall deadline; once per connection, not per exchange.
    if (mSettings->stallTimeoutMsec > 0) {
        // Over TLS, bytes leave when their encrypted form does; bytesWritten only says that
        // plaintext was encrypted.
        if (auto* tls = qobject_cast<QSslSocket*>(socket))
            connect(tls, &QSslSocket::encryptedBytesWritten, this, &Connection::onBytesWritten);
        else
            connect(socket, &QTcpSocket::bytesWritten, this, &Connection::onBytesWritten);
    }
    mFraming->start();
}

Connection::~Connection()
{
    for (ExchangeState* exchange : std::as_const(mExchanges))
        exchange->link = nullptr;
    // Answered and left to the connection: they go with it, once no call is running on them.
    for (ExchangeState* exchange : std::as_const(mRetired))
        exchange->q->deleteLater();
}

bool Connection::stopping() const
{
    return mCore->stopping;
}

const QString& Connection::date() const
{
    return mCore->date->now();
}

Logger* Connection::serverLogger() const
{
    return mCore->logger;
}

bool Connection::adoptsOnHead() const
{
    return mSettings->keepAlive;
}

ExchangeLink* Connection::link() const
{
    return mFraming.get();
}

AbstractServer* Connection::server() const
{
    return mCore->q;
}

// --- Exchanges ---

ExchangeState* Connection::newExchange()
{
    HttpRequest* request = ExchangeAccess::create(this, mCore->q);
    ExchangeState* exchange = ExchangeAccess::state(request);
    exchange->peerAddress = mPeerAddress;
    exchange->peerPort = mPeerPort;
    exchange->accepted = mAccepted;
    exchange->acceptedAtMsecs = mAcceptedAtMsecs;
    mExchanges.append(exchange);
    return exchange;
}

// The application may delete the request from inside the handler, or answer it and have the
// connection move on: nothing of it is touched afterwards but through mHandingOver, which its
// destruction clears.
void Connection::handOver(ExchangeState* exchange)
{
    HttpRequest* req = exchange->q;
    const bool watched = ExchangeAccess::readyWatched(req);
    mHandingOver = exchange;
    VESK_DEBUG(mCore->logger, QStringLiteral("signalReady"));
    mCore->q->newHttpConnection(req);
    if (watched && mHandingOver == exchange)
        Q_EMIT req->signalReady();
    if (mHandingOver == exchange)
        mHandingOver = nullptr;
}

void Connection::endExchange(ExchangeState* exchange)
{
    exchange->ended = true;
    retire(exchange);
}

void Connection::forget(ExchangeState* exchange)
{
    mExchanges.removeOne(exchange);
    mRetired.removeOne(exchange);
    if (mHandingOver == exchange)
        mHandingOver = nullptr;
}

bool Connection::holdsEnded() const
{
    return std::any_of(mExchanges.cbegin(), mExchanges.cend(),
                       [](const ExchangeState* exchange) { return exchange->ended; });
}

// With ServerSettings::retireAnswered the connection deletes an answered exchange itself, at
// the next point where no call of the application is running on it: right after the handler
// that answered it returns, or on a posted call for an answer given later.
void Connection::retire(ExchangeState* exchange)
{
    if (!mSettings->retireAnswered())
        return;
    mRetired.append(exchange);
    if (!mInRead)
        post();
}

void Connection::sweepRetired()
{
    while (!mRetired.isEmpty()) {
        ExchangeState* exchange = mRetired.takeLast();
        mExchanges.removeOne(exchange);
        exchange->link = nullptr;
        delete exchange->q;
    }
}

// The notice is a trace line, although it goes straight to the message log: it follows the
// threshold of each exchange it ends.
void Connection::onDisconnected()
{
    const auto notice = [](const ExchangeState* exchange) {
        if (traceEnabled(static_cast<const HttpRequest*>(exchange->q), LogLevel::Debug))
            qWarning("Client disconnected himself!!");
    };
    if (mDying)
        notice(mDying);
    for (ExchangeState* exchange : std::as_const(mExchanges)) {
        notice(exchange);
        // Closed by the destructor of the exchange: a deferred deletion would only be posted to
        // be dropped again, and every posted event wakes the event loop.
        if (exchange->ended || !mClosing)
            exchange->q->deleteLater();
    }
}

// --- Reception ---

void Connection::onReadyRead()
{
    if (mInRead) {
        mReadAgain = true;
        return;
    }
    mInRead = true;
    bool again = false;
    do {
        mReadAgain = false;
        if (mOpen)
            mFraming->read();
        sweepRetired();
        // The next request is read at once when the one before is gone (deleted in its
        // handler, or retired); one the application still holds, or ends with deleteLater(),
        // goes first on a pass of the event loop, so that requests never pile up.
        again = mReadAgain && mOpen;
        if (again && holdsEnded()) {
            mInRead = false;
            postRead();
            return;
        }
    } while (again);
    mInRead = false;
}

// Bytes already here raise no further readyRead; queued, since the application is still inside
// the call that completed its response.
void Connection::postRead()
{
    if (mInRead) {
        mReadAgain = true;
        return;
    }
    mReadWanted = true;
    post();
}

// One posted call at a time serves both a read and the retirement of answered exchanges.
void Connection::post()
{
    if (mReadPosted)
        return;
    mReadPosted = true;
    QMetaObject::invokeMethod(
            this,
            [this]() {
                mReadPosted = false;
                sweepRetired();
                if (std::exchange(mReadWanted, false) && mOpen)
                    onReadyRead();
            },
            Qt::QueuedConnection);
}

// --- Ends ---

void Connection::close(ExchangeState* last)
{
    mOpen = false;
    mDeadlines.clearAll();
    QTcpSocket* cli = mSocket;
    flush();
    cli->flush();
    // Unread bytes at close() make the kernel reset the connection, and the reset can destroy
    // the response before the client reads it.
    if (cli->state() == QAbstractSocket::ConnectedState
        && (last->graceful || last->bodyPending() || cli->bytesAvailable() > 0)) {
        VESK_DEBUG(last->q, QStringLiteral("the client may still be sending: closing gracefully"));
        disconnect(cli, &QTcpSocket::readyRead, this, nullptr);
        GracefulClose::start(cli);
        return;
    }
    mClosing = true;
    // The notice of the client leaving still reaches an exchange being destroyed.
    if (!mExchanges.contains(last))
        mDying = last;
    cli->close();
    mDying = nullptr;
    // Release the socket once the response has gone out; close() keeps the connection in
    // ClosingState until every queued byte is written.
    if (cli->state() == QAbstractSocket::UnconnectedState) {
        cli->deleteLater();
        return;
    }
    connect(cli, &QTcpSocket::disconnected, cli, &QObject::deleteLater);
    // A client that never reads would keep the connection closing, and counted, for good.
    if (mSettings->stallTimeoutMsec > 0)
        GracefulClose::abortIfStalled(cli, mSettings->stallTimeoutMsec, serverLogger());
}

void Connection::closeGracefully()
{
    mOpen = false;
    mDeadlines.clearAll();
    flush();
    disconnect(mSocket, &QTcpSocket::readyRead, this, nullptr);
    GracefulClose::start(mSocket);
}

void Connection::release()
{
    mOpen = false;
    mDeadlines.clearAll();
    disconnect(mSocket, nullptr, this, nullptr);
    for (ExchangeState* exchange : std::as_const(mExchanges)) {
        exchange->link = nullptr;
        if (!exchange->ended)
            continue;
        // Answered earlier on this connection: retired ones go now, the others still end when
        // the client leaves.
        if (mRetired.contains(exchange))
            exchange->q->deleteLater();
        else
            connect(mSocket, &QTcpSocket::disconnected, exchange->q, &QObject::deleteLater);
    }
    mExchanges.clear();
    mRetired.clear();
    setParent(nullptr);
    deleteLater();
}

void Connection::handOverUpgrade(QTcpSocket* socket)
{
    mCore->handOverUpgrade(socket);
}

void Connection::stopIfIdle()
{
    if (mOpen)
        mFraming->stopIfIdle();
}

// --- Deadlines ---

void Connection::timerEvent(QTimerEvent* event)
{
    if (!mDeadlines.owns(event->timerId())) {
        QObject::timerEvent(event);
        return;
    }
    switch (mDeadlines.takeExpired(this)) {
    case Deadlines::Head:
        mFraming->headTimeout();
        break;
    case Deadlines::Stall:
        mFraming->stallTimeout();
        break;
    case Deadlines::Idle:
        mFraming->idleTimeout();
        break;
    case Deadlines::KindCount:
        return;
    }
    if (mOpen)
        mDeadlines.rearm(this);
}

void Connection::onBytesWritten()
{
    mDeadlines.push(Deadlines::Stall, mSettings->stallTimeoutMsec);
}

// --- Output ---

void Connection::queue(const QByteArray& bytes)
{
    mCore->outgoing->queue(mSocket, bytes);
}

void Connection::sendNow(const QByteArray& bytes)
{
    flush();
    mSocket->write(bytes);
}

void Connection::flush()
{
    mCore->outgoing->flush(mSocket);
}

bool Connection::outputBlocks()
{
    const qint64 bound = mSettings->maxUnsentBytes;
    if (bound <= 0)
        return false;
    if (bytesStillToSend(mSocket) + mCore->outgoing->queuedBytes(mSocket) <= bound)
        return false;
    // What the queue hands to the kernel itself raises no bytesWritten(): sent now, whatever
    // the kernel does not take waits in the socket, whose signals then tell when it leaves.
    flush();
    return bytesStillToSend(mSocket) > bound;
}

// The socket's bounded read buffer fills meanwhile, and TCP holds the client back. Only the
// client's reading is progress now: the stall timeout ends a client that reads nothing.
void Connection::waitForOutput(qint64 resumeAt)
{
    mOutputResumeAt = resumeAt;
    if (mOutputWait)
        return;
    mOutputWait = true;
    mDeadlines.clear(Deadlines::Idle);
    VESK_DEBUG(this,
               QStringLiteral("keep-alive: %1 bytes unsent, reading paused")
                       .arg(QString::number(bytesStillToSend(mSocket))));
    if (auto* tls = qobject_cast<QSslSocket*>(mSocket))
        mOutputProgress[0] =
                connect(tls, &QSslSocket::encryptedBytesWritten, this, &Connection::outputProgress);
    mOutputProgress[1] =
            connect(mSocket, &QTcpSocket::bytesWritten, this, &Connection::outputProgress);
    if (mSettings->stallTimeoutMsec > 0)
        mDeadlines.set(Deadlines::Stall, mSettings->stallTimeoutMsec, this);
}

void Connection::outputProgress()
{
    if (!mOutputWait || !mOpen)
        return;
    if (mSettings->stallTimeoutMsec > 0)
        mDeadlines.push(Deadlines::Stall, mSettings->stallTimeoutMsec);
    if (bytesStillToSend(mSocket) > mOutputResumeAt)
        return;
    endOutputWait();
    VESK_DEBUG(this, QStringLiteral("keep-alive: reading resumed"));
    mFraming->outputResumed();
}

void Connection::endOutputWait()
{
    if (!mOutputWait)
        return;
    mOutputWait = false;
    mDeadlines.clear(Deadlines::Stall);
    disconnect(mOutputProgress[0]);
    disconnect(mOutputProgress[1]);
}

} // namespace vesk::internal
