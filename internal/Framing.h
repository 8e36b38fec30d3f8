// SPDX-License-Identifier: MIT
#ifndef VESK_INTERNAL_FRAMING_H
#define VESK_INTERNAL_FRAMING_H

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

class QIODevice;
class QObject;

namespace vesk {
struct ServerSettings;
} // namespace vesk

namespace vesk::internal {

class Connection;
struct ExchangeState;

/**
 * What an exchange (HttpRequest, its streams) needs of the protocol that carries it, and all it
 * sees of it: no socket, no parser. Every call names the exchange, since one connection may carry
 * several at once. An exchange calls only while the link serves() it, but for
 * exchangeDestroyed(), which comes whenever the link is still there.
 */
class ExchangeLink
{
public:
    /** Whether @a exchange may still write: not ended, its connection not closed. */
    virtual bool serves(const ExchangeState* exchange) const = 0;
    /** Whether the server is stopping: nothing further is taken on this connection. */
    virtual bool stopping() const = 0;
    /** The server's clock as an IMF-fixdate. */
    virtual const QString& date() const = 0;

    /** Queues @a bytes, a complete response or its last part, in order behind what is queued. */
    virtual void queueResponse(ExchangeState* exchange, const QByteArray& bytes) = 0;
    /** Sends @a bytes now, behind what is queued: an interim response, a head before a stream. */
    virtual void sendNow(ExchangeState* exchange, const QByteArray& bytes) = 0;
    /** Answers "Expect: 100-continue" once; @a from is traced. */
    virtual void sendContinue(ExchangeState* exchange, const QString& from) = 0;
    /** The device a stream to the client writes the response body of @a exchange to. */
    virtual QIODevice* responseBody(ExchangeState* exchange) = 0;
    /**
     * The device a stream from the client reads the request body of @a exchange from, decoded;
     * made for it as a child of @a parent when the protocol needs one, reading ahead at most
     * @a bufferSize bytes. @a decoded tells whether it is such a device of its own, which
     * knows where the body ends.
     */
    virtual QIODevice* requestBody(ExchangeState* exchange, qint64 bufferSize, QObject* parent,
                                   bool* decoded) = 0;
    /**
     * A stream from the client ended on @a body, a device of its own that requestBody() gave:
     * done, or @a failed.
     */
    virtual void requestBodyEnded(ExchangeState* exchange, QIODevice* body, bool failed) = 0;
    /** The response of @a exchange is complete. */
    virtual void responseComplete(ExchangeState* exchange) = 0;
    /** A response of unknown length that only the connection's end can close has ended. */
    virtual void endWithResponse(ExchangeState* exchange) = 0;
    /** A response broke off: the client must learn that it is incomplete. */
    virtual void responseBroken(ExchangeState* exchange) = 0;
    /** Refuses @a exchange with @a status (with errorStatuses, or @a alwaysAnswer) and ends it. */
    virtual void refuse(ExchangeState* exchange, int status, bool alwaysAnswer) = 0;
    /** @a exchange is being destroyed. */
    virtual void exchangeDestroyed(ExchangeState* exchange) = 0;

protected:
    ~ExchangeLink() = default;
};

/**
 * A protocol on one connection: it turns what the client sends into exchanges and their
 * responses into bytes, through the duties its Connection keeps for every protocol (the socket,
 * reading notifications, deadlines, output order and bound, the close, retirement, stop and the
 * hand-over). It is the ExchangeLink of the exchanges it frames, and may carry several at once.
 */
class Framing : public ExchangeLink
{
public:
    explicit Framing(Connection* connection) : mConnection(connection) { }
    virtual ~Framing() = default;
    Framing(const Framing&) = delete;
    Framing& operator=(const Framing&) = delete;

    /** Starts: the connection is set up, nothing read yet. */
    virtual void start() = 0;
    /** Reads what the client sent, from the socket and what the framing holds back. */
    virtual void read() = 0;
    /** The deadlines of the connection came due. */
    virtual void headTimeout() = 0;
    virtual void idleTimeout() = 0;
    virtual void stallTimeout() = 0;
    /** Output that held reading back has left. */
    virtual void outputResumed() = 0;
    /** The server stops: a connection with no exchange in progress ends now. */
    virtual void stopIfIdle() = 0;

    bool serves(const ExchangeState* exchange) const override;
    bool stopping() const override;
    const QString& date() const override;

protected:
    Connection* const mConnection;
};

/** Makes the framing of a newly accepted connection; an empty one: HTTP/1.x. */
using FramingFactory = std::function<std::unique_ptr<Framing>(Connection*)>;

} // namespace vesk::internal

#endif // VESK_INTERNAL_FRAMING_H
