// SPDX-License-Identifier: MIT
#include "internal/Connection.h"

#include <vesk/AbstractServer.h>
#include <vesk/HttpRequest.h>
#include <vesk/Logger.h>

#include "internal/ChunkedBody.h"
#include "internal/Exchange.h"
#include "internal/GracefulClose.h"
#include "internal/HttpDate.h"
#include "internal/OutgoingQueue.h"
#include "internal/ResponseHead.h"
#include "internal/ServerCore.h"
#include "internal/Status.h"
#include "internal/Trace.h"

#include <QDateTime>
#include <QMetaMethod>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimerEvent>

#include <algorithm>
#include <utility>

namespace vesk::internal {

namespace {

    QString logSafe(const QString& text)
    {
        return Logger::escape(text);
    }

} // namespace

// The connection's trace goes through the exchange it serves, whose Logger the application's
// factory made; between exchanges through the server's.
bool traceEnabled(const Connection* connection, LogLevel level)
{
    if (connection->mRequest)
        return traceEnabled(static_cast<const HttpRequest*>(connection->mRequest), level);
    const Logger* logger = connection->serverLogger();
    return logger && logger->isEnabled(level);
}

Logger* traceLogger(Connection* connection)
{
    if (connection->mRequest)
        return traceLogger(connection->mRequest);
    return connection->serverLogger();
}

Connection::Connection(QTcpSocket* socket, ServerCore* core)
    : QObject(socket),
      mCore(core),
      mSocket(socket),
      mSettings(core->settings),
      mFraming(mSettings.get()),
      mRequest(nullptr),
      mCurrent(nullptr),
      mHandingOver(nullptr),
      mDying(nullptr),
      mOpen(true),
      mClosing(false),
      mInRead(false),
      mReadAgain(false),
      mReadPosted(false),
      mReadWanted(false),
      mSkip(0),
      mFollowUp(false),
      mAwaitingHead(false),
      mOutputWait(false),
      mOutputResumeAt(0),
      mPeerAddress(socket->peerAddress()),
      mPeerPort(socket->peerPort()),
      mAcceptedAtMsecs(QDateTime::currentMSecsSinceEpoch())
{
    mAccepted.start();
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
    newExchange();
}

Connection::~Connection()
{
    if (mCurrent)
        mCurrent->conn = nullptr;
    for (ExchangeState* exchange : std::as_const(mServed))
        exchange->conn = nullptr;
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

// --- Exchanges ---

void Connection::newExchange()
{
    mRequest = ExchangeAccess::create(this, mCore->q);
    mCurrent = ExchangeAccess::state(mRequest);
    mCurrent->peerAddress = mPeerAddress;
    mCurrent->peerPort = mPeerPort;
    mCurrent->accepted = mAccepted;
    mCurrent->acceptedAtMsecs = mAcceptedAtMsecs;
    mFraming.begin(mCurrent);
    mEarlierHead.clear();
    // A timer only for the limits that are set: without them a connection costs none.
    if (mSettings->headTimeoutMsec > 0)
        mDeadlines.set(Deadlines::Head, mSettings->headTimeoutMsec, this);
}

void Connection::exchangeDestroyed(ExchangeState* exchange)
{
    mServed.removeOne(exchange);
    mRetired.removeOne(exchange);
    if (mHandingOver == exchange)
        mHandingOver = nullptr;
    if (exchange != mCurrent)
        return;
    mCurrent = nullptr;
    mRequest = nullptr;
    if (!mOpen)
        return;
    mOpen = false;
    mDeadlines.clearAll();
    HttpRequest* req = exchange->q;
    VESK_DEBUG(req, QStringLiteral("mCli flush & close"));
    QTcpSocket* cli = mSocket;
    flush();
    cli->flush();
    // Unread bytes at close() make the kernel reset the connection, and the reset can destroy
    // the response before the client reads it.
    if (cli->state() == QAbstractSocket::ConnectedState
        && (exchange->graceful || exchange->bodyPending() || cli->bytesAvailable() > 0)) {
        VESK_DEBUG(req, QStringLiteral("the client may still be sending: closing gracefully"));
        disconnect(cli, &QTcpSocket::readyRead, this, nullptr);
        GracefulClose::start(cli);
        return;
    }
    mClosing = true;
    // The notice of the client leaving still reaches the exchange being destroyed.
    mDying = exchange;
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
    // Closed by the destructor of the exchange: a deferred deletion would only be posted to be
    // dropped again, and every posted event wakes the event loop.
    if (mCurrent) {
        notice(mCurrent);
        if (!mClosing)
            mRequest->deleteLater();
    }
    for (ExchangeState* exchange : std::as_const(mServed)) {
        notice(exchange);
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
        readRequest();
        sweepRetired();
        // The next request is read at once when the one before is gone (deleted in its
        // handler, or retired); one the application still holds, or ends with deleteLater(),
        // goes first on a pass of the event loop, so that requests never pile up.
        again = mReadAgain && mOpen;
        if (again && !mServed.isEmpty()) {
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

void Connection::readRequest()
{
    if (!mCurrent || !mOpen)
        return;
    HttpRequest* req = mRequest;
    ExchangeState* ex = mCurrent;
    VESK_DEBUG(req, QStringLiteral("slotReadyRead"));
    if (mSettings->stallTimeoutMsec > 0)
        mDeadlines.push(Deadlines::Stall, mSettings->stallTimeoutMsec);
    if (ex->data.mDone) {
        VESK_DEBUG(req, QStringLiteral("slotReadyRead: already marked as done"));
        return;
    }
    QTcpSocket* cli = mSocket;
    // On a kept connection: first the unread body of the request before, then the next head.
    if (mSkip > 0) {
        mSkip -= std::max<qint64>(cli->skip(mSkip), 0);
        if (mSkip > 0)
            return;
    }
    if (mFollowUp) {
        // A client that sends requests without reading the answers would otherwise have them
        // pile up here without end.
        if (outputBlocks()) {
            waitForOutput(mSettings->maxUnsentBytes);
            return;
        }
        endOutputWait();
    }
    const bool bytesHere = !mCarry.isEmpty() || cli->bytesAvailable() > 0;
    if (bytesHere)
        mFollowUp = false;
    // The next request's time starts with its first byte.
    if (mAwaitingHead && bytesHere) {
        mAwaitingHead = false;
        mDeadlines.clear(Deadlines::Idle);
        if (mSettings->headTimeoutMsec > 0)
            mDeadlines.set(Deadlines::Head, mSettings->headTimeoutMsec, this);
        ex->accepted.start();
        ex->acceptedAtMsecs = QDateTime::currentMSecsSinceEpoch();
    }
    const Http1Framing::Read read = mFraming.read(cli, mCarry, mEarlierHead);
    if (read.outcome == Http1Framing::Read::Refused) {
        refuse(ex, read.status);
        return;
    }
    if (read.outcome == Http1Framing::Read::More) {
        bool expects = false;
        const QString expect = ex->findRequestHeader(QStringLiteral("Expect"), &expects);
        if (ex->headComplete && !ex->continueSent && expects
            && expect.compare(QLatin1String("100-continue"), Qt::CaseInsensitive) == 0) {
            // The client waits for this before it sends the body.
            sendContinue(ex, QStringLiteral("slotReadyRead"));
        }
        return;
    }

    VESK_DEBUG(req, QStringLiteral("slotReadyRead: now marked as done"));
    mDeadlines.clear(Deadlines::Head);
    if (req->parent() == this)
        req->setParent(mCore->q);
    decideKeepAlive();
    VESK_DEBUG(req, QStringLiteral("slotReadyRead: method = %1").arg(req->methodString()));

    bool hasUpgrade = false;
    const QString upgradeValue = ex->findRequestHeader(QStringLiteral("Upgrade"), &hasUpgrade);
    if (hasUpgrade && upgradeValue.toLower() == QLatin1String("websocket")) {
        VESK_DEBUG(req, QStringLiteral("slotReadyRead: Upgrade: %1").arg(logSafe(upgradeValue)));
        upgrade();
        return;
    }

    bool hasLength = false;
    const QString length = ex->findRequestHeader(QStringLiteral("Content-Length"), &hasLength);
    if (hasLength) {
        bool ok = false;
        ex->contentLength = length.toLongLong(&ok, 10);
        if (!ok) {
            ex->contentLength = 0;
            cli->commitTransaction();
            VESK_ERROR(req,
                       QStringLiteral("slotReadyRead: invalid content length: ") + logSafe(length));
            refuse(ex, 400);
            return;
        }
    }
    ex->alreadyRead = ex->data.mBodyPartial.size();
    // An exchange that waits on its client (the body, or its reading of the response) ends
    // after the stall time without progress; waiting on the application is no stall.
    if (mSettings->stallTimeoutMsec > 0)
        mDeadlines.set(Deadlines::Stall, mSettings->stallTimeoutMsec, this);
    VESK_DEBUG(req,
               QStringLiteral("slotReadyRead: already read %1 / %2 bytes")
                       .arg(QString::number(ex->alreadyRead), QString::number(ex->contentLength)));
    cli->commitTransaction();
    mEarlierHead.clear();
    handOver();
}

// The application may delete the request from inside the handler, or answer it and have the
// connection move on: nothing of it is touched afterwards but through mHandingOver, which its
// destruction clears.
void Connection::handOver()
{
    HttpRequest* req = mRequest;
    ExchangeState* ex = mCurrent;
    const bool watched = ExchangeAccess::readyWatched(req);
    mHandingOver = ex;
    VESK_DEBUG(mCore->logger, QStringLiteral("signalReady"));
    mCore->q->newHttpConnection(req);
    if (watched && mHandingOver == ex)
        Q_EMIT req->signalReady();
    mHandingOver = nullptr;
}

void Connection::upgrade()
{
    HttpRequest* req = mRequest;
    ExchangeState* ex = mCurrent;
    QTcpSocket* cli = mSocket;
    // Refused or not, nothing follows on this connection: a refusal says so.
    ex->keepAlive = false;
    if (!mCore->q->acceptWebSocket(req)) {
        // Refused before any handshake byte: what the application answered goes out, and the
        // connection closes after it.
        cli->commitTransaction();
        VESK_DEBUG(req, QStringLiteral("websocket upgrade refused"));
        mCarry.clear();
        if (mCurrent == ex) {
            ex->graceful = true;
            req->deleteLater();
        }
        return;
    }
    // The rollback and mEarlierHead restore everything after the head, carried bytes included.
    mCarry.clear();
    disconnect(cli, &QTcpSocket::readyRead, nullptr, nullptr);
    cli->rollbackTransaction();
    // Put the head of earlier notifications back in front of what the rollback restored.
    for (qsizetype i = mEarlierHead.size() - 1; i >= 0; --i)
        cli->ungetChar(mEarlierHead.at(i));
    mEarlierHead.clear();
    flush();
    // The socket is the WebSocket side's now: this connection lets go of it and of its exchange.
    release();
    // The request still hears of its client leaving until it goes.
    connect(cli, &QTcpSocket::disconnected, req, [req]() {
        if (traceEnabled(static_cast<const HttpRequest*>(req), LogLevel::Debug))
            qWarning("Client disconnected himself!!");
    });
    cli->setParent(nullptr);
    mCore->handOverUpgrade(cli);
    // The receiver took the socket and may delete the request.
    const QPointer<HttpRequest> self(req);
    Q_EMIT req->signalUpgrade(cli);
    if (self)
        req->deleteLater();
}

// Lets go of the socket: the exchanges keep their state, and this object goes.
void Connection::release()
{
    mOpen = false;
    mDeadlines.clearAll();
    disconnect(mSocket, nullptr, this, nullptr);
    if (mCurrent)
        mCurrent->conn = nullptr;
    for (ExchangeState* exchange : std::as_const(mServed)) {
        exchange->conn = nullptr;
        // Answered earlier on this connection: retired ones go now, the others still end when
        // the client leaves.
        if (mRetired.contains(exchange))
            exchange->q->deleteLater();
        else
            connect(mSocket, &QTcpSocket::disconnected, exchange->q, &QObject::deleteLater);
    }
    mCurrent = nullptr;
    mRequest = nullptr;
    mServed.clear();
    mRetired.clear();
    setParent(nullptr);
    deleteLater();
}

// --- Refusals and deadlines ---

// Refuses the request: with error statuses on, a short answer goes out first and the connection
// closes gracefully, so that the answer reaches a client that is still sending.
void Connection::refuse(ExchangeState* exchange, int status, bool alwaysAnswer)
{
    exchange->keepAlive = false;
    if (exchange == mCurrent) {
        mDeadlines.clear(Deadlines::Head);
        mCarry.clear();
        if ((mSettings->errorStatuses || alwaysAnswer) && mOpen && !exchange->graceful
            && !exchange->responseStarted) {
            queueResponse(exchange,
                          errorResponse(status, mSettings->dateHeader ? date() : QString()));
            exchange->graceful = true;
        }
    }
    exchange->q->deleteLater();
}

void Connection::timerEvent(QTimerEvent* event)
{
    if (!mDeadlines.owns(event->timerId())) {
        QObject::timerEvent(event);
        return;
    }
    switch (mDeadlines.takeExpired(this)) {
    case Deadlines::Head:
        VESK_WARNING(this,
                     QStringLiteral("head timeout: no complete head after %1 ms")
                             .arg(mSettings->headTimeoutMsec));
        if (mCurrent)
            refuse(mCurrent, 408);
        break;
    case Deadlines::Stall:
        stallTimeout();
        break;
    case Deadlines::Idle:
        flush();
        // The last response is still going out, so the connection is not idle: closing now
        // would leave it waiting for a client that may never read. The stall timeout ends that.
        if (mSettings->stallTimeoutMsec > 0 && bytesStillToSend(mSocket) > 0) {
            waitForOutput(0);
            break;
        }
        VESK_DEBUG(this, QStringLiteral("keep-alive: idle, closing"));
        {
            HttpRequest* waiting = mRequest;
            mSocket->close();
            if (waiting)
                waiting->deleteLater();
        }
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

// Ends an exchange that waits on its client without progress either way: the body does not
// arrive, or the response is not read. Waiting on the application is no stall.
void Connection::stallTimeout()
{
    if (!mOpen || !mCurrent)
        return;
    flush();
    const bool unread = bytesStillToSend(mSocket) > 0;
    const bool bodyAwaited = mCurrent->bodyStreaming && mSocket->bytesAvailable() == 0;
    if (!unread && !bodyAwaited) {
        // Waiting for output that has left by now: read on.
        if (mOutputWait) {
            outputProgress();
            if (!mOutputWait)
                return;
        }
        mDeadlines.set(Deadlines::Stall, mSettings->stallTimeoutMsec, this);
        return;
    }
    VESK_WARNING(this,
                 QStringLiteral("stalled: no progress for %1 ms, closing")
                         .arg(mSettings->stallTimeoutMsec));
    mCurrent->keepAlive = false;
    if (mCurrent->responseStarted || mOutputWait)
        GracefulClose::reset(mSocket); // what the client does not read is dropped, not kept
    else
        refuse(mCurrent, 408);
}

// Whether the responses before this request leave more than the bound unsent.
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

// Reads nothing until no more than @a resumeAt bytes are left unsent. The socket's bounded read
// buffer fills meanwhile, and TCP holds the client back. Only the client's reading is progress
// now: the stall timeout ends a client that reads nothing.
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
    // Queued: this runs inside the socket's own write notification.
    if (!mCarry.isEmpty() || mSocket->bytesAvailable() > 0)
        postRead();
    else
        startIdleWait();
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

// --- Keep-alive ---

void Connection::decideKeepAlive()
{
    mCurrent->keepAlive = mSettings->keepAlive && mFraming.shouldKeepAlive() && !mCore->stopping;
    if (!mCurrent->keepAlive)
        mCarry.clear();
}

// The response is complete on the wire; with keep-alive the exchange ends once the request
// body is read too, or can be dropped.
void Connection::responseComplete(ExchangeState* exchange)
{
    if (!serves(exchange) || exchange->ended)
        return;
    if (!exchange->keepAlive) {
        closeAfterResponse(exchange);
        return;
    }
    qint64 skip = 0;
    if (exchange->bodyPending()) {
        if (exchange->bodyStreaming)
            return; // the stream's end finishes the exchange
        skip = exchange->availableBytes();
        if (!exchange->bodyDroppable()) {
            VESK_DEBUG(exchange->q,
                       QStringLiteral("keep-alive: request body left unread, closing"));
            exchange->keepAlive = false;
            closeAfterResponse(exchange);
            return;
        }
    }
    endExchange(exchange, skip);
}

// With keep-alive on, a client told "Connection: close" waits for the close, not for the
// application to let go of its request: the connection closes gracefully once the response is
// out. The exchange keeps only the notice of the client leaving. Without keep-alive the
// connection lives as long as the request, as it always has.
void Connection::closeAfterResponse(ExchangeState* exchange)
{
    // A refused upgrade is answered inside its read, which closes the connection itself.
    if (!mSettings->keepAlive || exchange->bodyStreaming || mSocket->isTransactionStarted()
        || mSocket->state() != QAbstractSocket::ConnectedState)
        return;
    VESK_DEBUG(exchange->q, QStringLiteral("response says close: closing"));
    exchange->ended = true;
    mServed.append(exchange);
    mCurrent = nullptr;
    mRequest = nullptr;
    retire(exchange);
    closeGracefully();
}

void Connection::closeGracefully()
{
    mOpen = false;
    mDeadlines.clearAll();
    flush();
    disconnect(mSocket, &QTcpSocket::readyRead, this, nullptr);
    GracefulClose::start(mSocket);
}

// Moves the connection on to its next request. The exchange that ended keeps only the notice
// of the client leaving, which still ends it.
void Connection::endExchange(ExchangeState* exchange, qint64 skip)
{
    exchange->ended = true;
    mDeadlines.clear(Deadlines::Stall);
    // A stopping server takes no further request: the connection ends with this response.
    if (mCore->stopping) {
        exchange->keepAlive = false;
        flush();
        mSocket->disconnectFromHost();
        return;
    }
    VESK_DEBUG(exchange->q, QStringLiteral("keep-alive: exchange complete, next request"));
    mServed.append(exchange);
    retire(exchange);
    newExchange();
    mCurrent->accepted.start();
    mCurrent->acceptedAtMsecs = QDateTime::currentMSecsSinceEpoch();
    mSkip = skip;
    mFollowUp = true;
    startIdleWait();
    if (!mCarry.isEmpty() || mSocket->bytesAvailable() > 0)
        postRead();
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
        mServed.removeOne(exchange);
        exchange->conn = nullptr;
        delete exchange->q;
    }
}

void Connection::startIdleWait()
{
    if (mSettings->keepAliveIdleMsec <= 0)
        return;
    // Waiting for a next request is not a slow head: the idle time bounds it.
    mDeadlines.clear(Deadlines::Head);
    mDeadlines.set(Deadlines::Idle, mSettings->keepAliveIdleMsec, this);
    mAwaitingHead = true;
}

void Connection::stopIfIdle()
{
    if (!mOpen || !(mAwaitingHead || mOutputWait))
        return;
    flush();
    mSocket->close();
}

// --- Output ---

void Connection::queueResponse(const ExchangeState* exchange, const QByteArray& bytes)
{
    // A connection that lives as long as its request ends when the application deletes it,
    // usually right after: its last response waits for that, so that the close follows it.
    mCore->outgoing->queue(mSocket, bytes, !exchange->keepAlive && !mSettings->keepAlive);
}

// The answer to "Expect: 100-continue", written as the application's interim responses are.
void Connection::sendContinue(ExchangeState* exchange, const QString& from)
{
    exchange->continueSent = true;
    // An HTTP/1.0 client takes any status line for the final response: it gets none.
    if (exchange->httpMajor == 1 && exchange->httpMinor == 0)
        return;
    VESK_DEBUG(exchange->q, QStringLiteral("%1: 100 Continue").arg(from));
    sendNow(informationalHead(100, {}));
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

QIODevice* Connection::device() const
{
    return mSocket;
}

void Connection::carryMore(const QByteArray& bytes)
{
    mCarry += bytes;
}

void Connection::endWithResponse()
{
    flush();
    mSocket->disconnectFromHost();
}

void Connection::closeNow()
{
    flush();
    mSocket->close();
}

} // namespace vesk::internal
