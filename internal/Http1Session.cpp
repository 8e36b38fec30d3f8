// SPDX-License-Identifier: MIT
#include "internal/Http1Session.h"

#include <vesk/AbstractServer.h>
#include <vesk/HttpRequest.h>
#include <vesk/Logger.h>

#include "internal/ChunkedBody.h"
#include "internal/Connection.h"
#include "internal/Exchange.h"
#include "internal/GracefulClose.h"
#include "internal/OutgoingQueue.h"
#include "internal/ResponseHead.h"
#include "internal/Status.h"
#include "internal/Trace.h"

#include <QDateTime>
#include <QPointer>
#include <QTcpSocket>

#include <algorithm>
#include <utility>

namespace vesk::internal {

namespace {

    QString logSafe(const QString& text)
    {
        return Logger::escape(text);
    }

} // namespace

Http1Session::Http1Session(Connection* connection)
    : Framing(connection),
      mSocket(connection->socket()),
      mSettings(connection->settings().get()),
      mParser(mSettings),
      mRequest(nullptr),
      mCurrent(nullptr),
      mSkip(0),
      mFollowUp(false),
      mAwaitingHead(false),
      mCloseDue(false)
{ }

void Http1Session::start()
{
    newExchange();
}

bool Http1Session::serves(const ExchangeState* exchange) const
{
    return exchange == mCurrent && mConnection->isOpen();
}

void Http1Session::newExchange()
{
    mCurrent = mConnection->newExchange();
    mRequest = mCurrent->q;
    mParser.begin(mCurrent);
    mEarlierHead.clear();
    // A timer only for the limits that are set: without them a connection costs none.
    if (mSettings->headTimeoutMsec > 0)
        mConnection->deadlines().set(Deadlines::Head, mSettings->headTimeoutMsec, mConnection);
}

void Http1Session::exchangeDestroyed(ExchangeState* exchange)
{
    mConnection->forget(exchange);
    if (exchange != mCurrent)
        return;
    mCurrent = nullptr;
    mRequest = nullptr;
    if (!mConnection->isOpen())
        return;
    VESK_DEBUG(exchange->q, QStringLiteral("mCli flush & close"));
    mConnection->close(exchange);
}

// --- Reception ---

void Http1Session::read()
{
    readRequest();
}

void Http1Session::readRequest()
{
    if (!mCurrent || !mConnection->isOpen())
        return;
    HttpRequest* req = mRequest;
    ExchangeState* ex = mCurrent;
    Deadlines& deadlines = mConnection->deadlines();
    VESK_DEBUG(req, QStringLiteral("slotReadyRead"));
    if (mSettings->stallTimeoutMsec > 0)
        deadlines.push(Deadlines::Stall, mSettings->stallTimeoutMsec);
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
        if (mConnection->outputBlocks()) {
            mConnection->waitForOutput(mSettings->maxUnsentBytes);
            return;
        }
        mConnection->endOutputWait();
    }
    const bool bytesHere = !mCarry.isEmpty() || cli->bytesAvailable() > 0;
    if (bytesHere)
        mFollowUp = false;
    // The next request's time starts with its first byte.
    if (mAwaitingHead && bytesHere) {
        mAwaitingHead = false;
        deadlines.clear(Deadlines::Idle);
        if (mSettings->headTimeoutMsec > 0)
            deadlines.set(Deadlines::Head, mSettings->headTimeoutMsec, mConnection);
        ex->accepted.start();
        ex->acceptedAtMsecs = QDateTime::currentMSecsSinceEpoch();
    }
    const Http1Framing::Read read = mParser.read(cli, mCarry, mEarlierHead);
    if (read.outcome == Http1Framing::Read::Refused) {
        refuse(ex, read.status, false);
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
    deadlines.clear(Deadlines::Head);
    if (req->parent() == mConnection)
        req->setParent(mConnection->server());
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
            refuse(ex, 400, false);
            return;
        }
    }
    ex->alreadyRead = ex->data.mBodyPartial.size();
    // An exchange that waits on its client (the body, or its reading of the response) ends
    // after the stall time without progress; waiting on the application is no stall.
    if (mSettings->stallTimeoutMsec > 0)
        deadlines.set(Deadlines::Stall, mSettings->stallTimeoutMsec, mConnection);
    VESK_DEBUG(req,
               QStringLiteral("slotReadyRead: already read %1 / %2 bytes")
                       .arg(QString::number(ex->alreadyRead), QString::number(ex->contentLength)));
    cli->commitTransaction();
    mEarlierHead.clear();
    mConnection->handOver(ex);
    closeIfDue();
}

void Http1Session::upgrade()
{
    HttpRequest* req = mRequest;
    ExchangeState* ex = mCurrent;
    QTcpSocket* cli = mSocket;
    // Refused or not, nothing follows on this connection: a refusal says so.
    ex->keepAlive = false;
    if (!mConnection->server()->acceptWebSocket(req)) {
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
    QObject::disconnect(cli, &QTcpSocket::readyRead, nullptr, nullptr);
    cli->rollbackTransaction();
    // Put the head of earlier notifications back in front of what the rollback restored.
    for (qsizetype i = mEarlierHead.size() - 1; i >= 0; --i)
        cli->ungetChar(mEarlierHead.at(i));
    mEarlierHead.clear();
    mConnection->flush();
    // The socket is the WebSocket side's now: this connection lets go of it and of its exchange.
    mCurrent = nullptr;
    mRequest = nullptr;
    mConnection->release();
    // The request still hears of its client leaving until it goes.
    QObject::connect(cli, &QTcpSocket::disconnected, req, [req]() {
        if (traceEnabled(static_cast<const HttpRequest*>(req), LogLevel::Debug))
            qWarning("Client disconnected himself!!");
    });
    cli->setParent(nullptr);
    mConnection->handOverUpgrade(cli);
    // The receiver took the socket and may delete the request.
    const QPointer<HttpRequest> self(req);
    Q_EMIT req->signalUpgrade(cli);
    if (self)
        req->deleteLater();
}

// --- Refusals and deadlines ---

// Refuses the request: with error statuses on, a short answer goes out first and the connection
// closes gracefully, so that the answer reaches a client that is still sending.
void Http1Session::refuse(ExchangeState* exchange, int status, bool alwaysAnswer)
{
    exchange->keepAlive = false;
    if (exchange == mCurrent) {
        mConnection->deadlines().clear(Deadlines::Head);
        mCarry.clear();
        if ((mSettings->errorStatuses || alwaysAnswer) && mConnection->isOpen()
            && !exchange->graceful && !exchange->responseStarted) {
            queueResponse(exchange,
                          errorResponse(status, mSettings->dateHeader ? date() : QString()));
            exchange->graceful = true;
        }
    }
    exchange->q->deleteLater();
}

void Http1Session::headTimeout()
{
    VESK_WARNING(mConnection,
                 QStringLiteral("head timeout: no complete head after %1 ms")
                         .arg(mSettings->headTimeoutMsec));
    if (mCurrent)
        refuse(mCurrent, 408, false);
}

void Http1Session::idleTimeout()
{
    mConnection->flush();
    // The last response is still going out, so the connection is not idle: closing now would
    // leave it waiting for a client that may never read. The stall timeout ends that.
    if (mSettings->stallTimeoutMsec > 0 && bytesStillToSend(mSocket) > 0) {
        mConnection->waitForOutput(0);
        return;
    }
    VESK_DEBUG(mConnection, QStringLiteral("keep-alive: idle, closing"));
    HttpRequest* waiting = mRequest;
    mSocket->close();
    if (waiting)
        waiting->deleteLater();
}

// Ends an exchange that waits on its client without progress either way: the body does not
// arrive, or the response is not read. Waiting on the application is no stall.
void Http1Session::stallTimeout()
{
    if (!mConnection->isOpen() || !mCurrent)
        return;
    mConnection->flush();
    const bool unread = bytesStillToSend(mSocket) > 0;
    const bool bodyAwaited = mCurrent->bodyStreaming && mSocket->bytesAvailable() == 0;
    if (!unread && !bodyAwaited) {
        // Waiting for output that has left by now: read on.
        if (mConnection->waitsForOutput()) {
            mConnection->outputProgress();
            if (!mConnection->waitsForOutput())
                return;
        }
        mConnection->deadlines().set(Deadlines::Stall, mSettings->stallTimeoutMsec, mConnection);
        return;
    }
    VESK_WARNING(mConnection,
                 QStringLiteral("stalled: no progress for %1 ms, closing")
                         .arg(mSettings->stallTimeoutMsec));
    mCurrent->keepAlive = false;
    if (mCurrent->responseStarted || mConnection->waitsForOutput())
        GracefulClose::reset(mSocket); // what the client does not read is dropped, not kept
    else
        refuse(mCurrent, 408, false);
}

void Http1Session::outputResumed()
{
    // Queued: this runs inside the socket's own write notification.
    if (!mCarry.isEmpty() || mSocket->bytesAvailable() > 0)
        mConnection->postRead();
    else
        startIdleWait();
}

void Http1Session::stopIfIdle()
{
    if (!(mAwaitingHead || mConnection->waitsForOutput()))
        return;
    mConnection->flush();
    mSocket->close();
}

// --- Keep-alive ---

void Http1Session::decideKeepAlive()
{
    mCurrent->keepAlive = mSettings->keepAlive && mParser.shouldKeepAlive() && !stopping();
    if (!mCurrent->keepAlive)
        mCarry.clear();
}

// The response is complete on the wire; with keep-alive the exchange ends once the request
// body is read too, or can be dropped.
void Http1Session::responseComplete(ExchangeState* exchange)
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
    next(exchange, skip);
}

// A client told "Connection: close" waits for the close, not for the application to let go of
// its request: the connection closes right after the response, gracefully while the client may
// still send. The exchange keeps only the notice of the client leaving.
void Http1Session::closeAfterResponse(ExchangeState* exchange)
{
    // A refused upgrade is answered inside its read, which closes the connection itself.
    if (exchange->bodyStreaming || mSocket->isTransactionStarted()
        || mSocket->state() != QAbstractSocket::ConnectedState)
        return;
    if (!mSettings->keepAlive) {
        // One request per connection: what the application writes in the same handler, or the
        // same pass, still goes out behind it, and the close follows once that returns, unless
        // a stream has taken over the response meanwhile (its end comes back here). Answered
        // in its handler, the exchange closes when the handler returns (readRequest()).
        if (!mCloseDue) {
            mCloseDue = true;
            if (!mConnection->handingOver(exchange))
                QMetaObject::invokeMethod(
                        mConnection, [this]() { closeIfDue(); }, Qt::QueuedConnection);
        }
        return;
    }
    endWithClose(exchange);
}

void Http1Session::closeIfDue()
{
    if (!std::exchange(mCloseDue, false))
        return;
    if (mCurrent && mConnection->isOpen() && mCurrent->responseDone && !mCurrent->bodyStreaming)
        endWithClose(mCurrent);
}

void Http1Session::endWithClose(ExchangeState* exchange)
{
    VESK_DEBUG(exchange->q, QStringLiteral("response says close: closing"));
    mCurrent = nullptr;
    mRequest = nullptr;
    mConnection->endExchange(exchange);
    if (mSettings->keepAlive)
        mConnection->closeGracefully();
    else
        mConnection->close(exchange);
}

// Moves the connection on to its next request. The exchange that ended keeps only the notice
// of the client leaving, which still ends it.
void Http1Session::next(ExchangeState* exchange, qint64 skip)
{
    exchange->ended = true;
    mConnection->deadlines().clear(Deadlines::Stall);
    // A stopping server takes no further request: the connection ends with this response.
    if (stopping()) {
        exchange->keepAlive = false;
        mConnection->flush();
        mSocket->disconnectFromHost();
        return;
    }
    VESK_DEBUG(exchange->q, QStringLiteral("keep-alive: exchange complete, next request"));
    mConnection->endExchange(exchange);
    newExchange();
    mCurrent->accepted.start();
    mCurrent->acceptedAtMsecs = QDateTime::currentMSecsSinceEpoch();
    mSkip = skip;
    mFollowUp = true;
    startIdleWait();
    if (!mCarry.isEmpty() || mSocket->bytesAvailable() > 0)
        mConnection->postRead();
}

void Http1Session::startIdleWait()
{
    if (mSettings->keepAliveIdleMsec <= 0)
        return;
    // Waiting for a next request is not a slow head: the idle time bounds it.
    Deadlines& deadlines = mConnection->deadlines();
    deadlines.clear(Deadlines::Head);
    deadlines.set(Deadlines::Idle, mSettings->keepAliveIdleMsec, mConnection);
    mAwaitingHead = true;
}

// --- Output and bodies ---

void Http1Session::queueResponse(ExchangeState*, const QByteArray& bytes)
{
    mConnection->queue(bytes);
}

void Http1Session::sendNow(ExchangeState*, const QByteArray& bytes)
{
    mConnection->sendNow(bytes);
}

// The answer to "Expect: 100-continue", written as the application's interim responses are.
void Http1Session::sendContinue(ExchangeState* exchange, const QString& from)
{
    exchange->continueSent = true;
    // An HTTP/1.0 client takes any status line for the final response: it gets none.
    if (exchange->httpMajor == 1 && exchange->httpMinor == 0)
        return;
    VESK_DEBUG(exchange->q, QStringLiteral("%1: 100 Continue").arg(from));
    mConnection->sendNow(informationalHead(100, {}));
}

QIODevice* Http1Session::responseBody(ExchangeState*)
{
    return mSocket;
}

// A chunked body is read through a decoder that continues the parser where the head left it:
// the stream sees the body, not its framing.
QIODevice* Http1Session::requestBody(ExchangeState* exchange, qint64 bufferSize, QObject* parent,
                                     bool* decoded)
{
    *decoded = exchange->chunked;
    if (!exchange->chunked)
        return mSocket;
    return new ChunkedBody(mSocket, mParser.parser(), exchange->messageComplete,
                           std::exchange(exchange->chunkedStart, QByteArray()),
                           std::exchange(exchange->chunkLineEndDue, 0), exchange->badChunkLineEnd,
                           bufferSize, exchange->q->logger(), parent);
}

void Http1Session::requestBodyEnded(ExchangeState* exchange, QIODevice* body, bool failed)
{
    auto* chunked = qobject_cast<ChunkedBody*>(body);
    if (!chunked)
        return;
    if (!failed && chunked->isComplete()) {
        exchange->bodyReceived = true;
        // What followed a body that came whole with the head is already carried.
        if (serves(exchange))
            mCarry += chunked->takeLeftover();
    } else if (failed && chunked->failed()) {
        // After bad framing nothing on this connection can be trusted.
        exchange->keepAlive = false;
    }
}

void Http1Session::endWithResponse(ExchangeState*)
{
    mConnection->flush();
    mSocket->disconnectFromHost();
}

void Http1Session::responseBroken(ExchangeState*)
{
    mConnection->flush();
    mSocket->close();
}

} // namespace vesk::internal
