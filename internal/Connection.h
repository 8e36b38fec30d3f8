// SPDX-License-Identifier: MIT
#ifndef VESK_INTERNAL_CONNECTION_H
#define VESK_INTERNAL_CONNECTION_H

#include <vesk/Logger.h>

#include "internal/Deadlines.h"
#include "internal/Framing.h"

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

/**
 * One accepted connection, and the only owner of its socket: it reads, writes, closes and hands
 * the socket over. What every protocol needs lives here: the reading notifications, one timer for
 * the deadlines, the output in order and its bound, the close (graceful while the client may
 * still send), stop, the hand-over, and the exchanges it knows, several of which may be live at
 * once, each with its own state. The protocol itself is its Framing (HTTP/1.x unless the server
 * core's factory makes another), which frames the exchanges and is their ExchangeLink.
 *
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

    /** The settings in force when the connection was accepted. */
    const std::shared_ptr<const ServerSettings>& settings() const { return mSettings; }
    /** Whether the server is stopping: nothing further is taken on this connection. */
    bool stopping() const;
    /** The server's clock as an IMF-fixdate. */
    const QString& date() const;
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
    /** The link of the exchanges made on this connection: its framing. */
    ExchangeLink* link() const;
    QTcpSocket* socket() const { return mSocket; }
    /** Reading, and writing for exchanges: not closing, not handed over. */
    bool isOpen() const { return mOpen; }
    /** The connection's deadlines; this connection is their timer's owner. */
    Deadlines& deadlines() { return mDeadlines; }

    // --- Exchanges, for the framing ---
    /** Makes an exchange, known to the connection until it is destroyed or retired. */
    ExchangeState* newExchange();
    /** Hands @a exchange to the application; it may end or delete it inside. */
    void handOver(ExchangeState* exchange);
    /** Whether @a exchange is (still) being handed over: the application holds it. */
    bool handingOver(const ExchangeState* exchange) const { return mHandingOver == exchange; }
    /**
     * @a exchange ended: the connection moved on from it, and the application may still hold it.
     * With retirement, the connection deletes it at the next safe point.
     */
    void endExchange(ExchangeState* exchange);
    /** @a exchange is being destroyed: the connection forgets it. */
    void forget(ExchangeState* exchange);
    /** Whether an ended exchange the application still holds is known. */
    bool holdsEnded() const;
    /** Reads again on a pass of the event loop: bytes already here raise no readyRead. */
    void postRead();

    // --- Output ---
    /** Queues @a bytes, the whole or the last part of a response, in order. */
    void queue(const QByteArray& bytes);
    /** Sends @a bytes now, behind what is queued. */
    void sendNow(const QByteArray& bytes);
    /** Sends what is queued before anything else reaches the socket. */
    void flush();
    /** Whether the responses sent leave more than maxUnsentBytes unsent. */
    bool outputBlocks();
    /** Reads nothing until no more than @a resumeAt bytes are left unsent. */
    void waitForOutput(qint64 resumeAt);
    void endOutputWait();
    bool waitsForOutput() const { return mOutputWait; }
    /** Output left: reading resumes once little enough is left unsent. */
    void outputProgress();

    // --- Ends ---
    /** Ends the connection after @a last's response, gracefully while the client may send. */
    void close(ExchangeState* last);
    /** Sends what is queued, shuts the sending side and drains what the client still sends. */
    void closeGracefully();
    /** Lets go of the socket, handed over: the exchanges keep their state, this object goes. */
    void release();
    /** Hands the socket over to the WebSocket server. */
    void handOverUpgrade(QTcpSocket* socket);
    /** The server the exchanges are handed to. */
    AbstractServer* server() const;

    // --- For the server ---
    /** Stopping: a connection between two requests, or waiting for its output, closes. */
    void stopIfIdle();

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    friend bool traceEnabled(const Connection* connection, LogLevel level);
    friend Logger* traceLogger(Connection* connection);

    HttpRequest* traced() const;
    void onReadyRead();
    void post();
    void retire(ExchangeState* exchange);
    void sweepRetired();
    void onBytesWritten();
    void onDisconnected();

    ServerCore* mCore;
    QTcpSocket* mSocket;
    std::shared_ptr<const ServerSettings> mSettings;
    std::unique_ptr<Framing> mFraming;
    // Every exchange the connection knows, in the order they were made: those being read or
    // answered, and those it moved on from that the application still holds; with retirement,
    // the answered ones it deletes at the next safe point.
    QList<ExchangeState*> mExchanges;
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
    Deadlines mDeadlines;
    // Back-pressure: reading waits while the responses before leave too much unsent.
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
