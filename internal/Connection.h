// SPDX-License-Identifier: MIT
#ifndef VESK_INTERNAL_CONNECTION_H
#define VESK_INTERNAL_CONNECTION_H

#include <vesk/Logger.h>

#include "internal/Deadlines.h"
#include "internal/Http1Framing.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>

#include <memory>

class QTcpSocket;

namespace vesk {
class AbstractServer;
class HttpRequest;
struct ServerSettings;
} // namespace vesk

namespace vesk::internal {

class ServerCore;
struct ExchangeState;

/**
 * One accepted connection, and the only owner of its socket: it reads, writes, closes and hands
 * the socket over; exchanges reach it only as the device their body streams use (device()). It runs the framing (HTTP/1.x here: one
 * message at a time, so pipelined requests wait in the carry), keeps the bytes read beyond a
 * message for the next exchange, keeps its connection alive or closes it after a response,
 * bounds what waits unsent, and holds one timer for its deadlines.
 *
 * Exchanges (HttpRequest) talk to their connection through the calls below; a second framing with several exchanges at once would sit behind the same calls.
 * The connection is a child of its socket: it ends with it, and then tells each exchange it
 * still knows that it is gone.
 */
class Connection : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Connection)

public:
    Connection(QTcpSocket* socket, ServerCore* core);
    ~Connection() override;

    // --- For exchanges ---
    /** The settings in force when the connection was accepted. */
    const std::shared_ptr<const ServerSettings>& settings() const { return mSettings; }
    /** Whether the server is stopping: nothing further is taken on this connection. */
    bool stopping() const;
    /** The server's clock as an IMF-fixdate. */
    const QString& date() const;
    /** Whether @a exchange still has this connection to itself: not ended, not closed. */
    bool serves(const ExchangeState* exchange) const { return exchange == mCurrent && mOpen; }
    /** Queues @a bytes, a complete response or its last part, in order behind what is queued. */
    void queueResponse(const ExchangeState* exchange, const QByteArray& bytes);
    /** Sends @a bytes now, behind what is queued: an interim response, a head before a stream. */
    void sendNow(const QByteArray& bytes);
    /** Answers "Expect: 100-continue" once (nothing to an HTTP/1.0 client); @a from is traced. */
    void sendContinue(ExchangeState* exchange, const QString& from);
    /** Sends what is queued before anything else reaches the socket. */
    void flush();
    /** The device an exchange's body streams write to and read from. */
    QIODevice* device() const;
    QTcpSocket* socket() const { return mSocket; }
    /** The parser as it stands at the end of the current exchange's head. */
    const http_parser& parser() const { return mFraming.parser(); }
    /** Bytes read beyond the current exchange's body, by a decoder that read ahead. */
    void carryMore(const QByteArray& bytes);
    /** The response of @a exchange is complete on the wire. */
    void responseComplete(ExchangeState* exchange);
    /** A response of unknown length to an older client ended: the connection ends with it. */
    void endWithResponse();
    /** A response broke off: only the connection's end tells the client. */
    void closeNow();
    /** Refuses @a exchange with @a status (with errorStatuses, or @a alwaysAnswer) and ends it. */
    void refuse(ExchangeState* exchange, int status, bool alwaysAnswer = false);
    /** @a exchange is being destroyed. */
    void exchangeDestroyed(ExchangeState* exchange);
    /** The server's logger, for what outlives an exchange. */
    Logger* serverLogger() const;
    /**
     * Whether a new exchange's HttpRequest starts as the connection's QObject child and becomes
     * the server's once its head is complete, before the application sees it. QObject finds a
     * child it removes by a scan from the first, so a request waiting as the server's child
     * would slow the deletion of every later one: with keep-alive, idle connections would cost
     * every request served.
     */
    bool adoptsOnHead() const;

    // --- For the server ---
    /** Stopping: a connection between two requests, or waiting for its output, closes. */
    void stopIfIdle();

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    friend bool traceEnabled(const Connection* connection, LogLevel level);
    friend Logger* traceLogger(Connection* connection);

    void newExchange();
    void onReadyRead();
    void postRead();
    void post();
    void readRequest();
    void handOver();
    void upgrade();
    void decideKeepAlive();
    void closeAfterResponse(ExchangeState* exchange);
    void endExchange(ExchangeState* exchange, qint64 skip);
    void closeGracefully();
    void release();
    void retire(ExchangeState* exchange);
    void sweepRetired();
    void startIdleWait();
    void stallTimeout();
    bool outputBlocks();
    void waitForOutput(qint64 resumeAt);
    void outputProgress();
    void endOutputWait();
    void onBytesWritten();
    void onDisconnected();

    ServerCore* mCore;
    QTcpSocket* mSocket;
    std::shared_ptr<const ServerSettings> mSettings;
    Http1Framing mFraming;
    // The exchange the connection reads for (or waits to), and those it moved on from that the
    // application still holds; with retirement, the answered ones it deletes at the next safe
    // point.
    HttpRequest* mRequest;
    ExchangeState* mCurrent;
    QList<ExchangeState*> mServed;
    QList<ExchangeState*> mRetired;
    ExchangeState* mHandingOver;
    ExchangeState* mDying;
    // Reading, or closing/handed over (the socket is no longer read or written by exchanges).
    bool mOpen;
    bool mClosing;
    bool mInRead;
    bool mReadAgain;
    bool mReadPosted;
    bool mReadWanted;
    // Keep-alive: the bytes read beyond the message (the next request's start), the head read
    // in earlier notifications (an upgrade hands the whole head over), and the unread body of
    // the request before, still to be dropped.
    QByteArray mCarry;
    QByteArray mEarlierHead;
    qint64 mSkip;
    Deadlines mDeadlines;
    // Back-pressure on a kept connection: the request after an exchange reads nothing while the
    // responses before it leave too much unsent, and waits for their bytes to leave instead.
    bool mFollowUp;
    bool mAwaitingHead;
    bool mOutputWait;
    qint64 mOutputResumeAt;
    QMetaObject::Connection mOutputProgress[2];
    QHostAddress mPeerAddress;
    quint16 mPeerPort;
    QElapsedTimer mAccepted;
    qint64 mAcceptedAtMsecs;
};

} // namespace vesk::internal

#endif // VESK_INTERNAL_CONNECTION_H
