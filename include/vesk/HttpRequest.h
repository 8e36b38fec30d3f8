// SPDX-License-Identifier: MIT
#ifndef VESK_HTTPREQUEST_H
#define VESK_HTTPREQUEST_H

#include <vesk/vesk_export.h>

#include <vesk/AbstractServer.h>

#include <QBasicTimer>
#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <memory>
#include <utility>

#include <http_parser.h>

class QDateTime;
class QIODevice;
class QJsonValue;
class QTcpSocket;

namespace vesk {

class DataStream;
class HttpRequest;
class Logger;

namespace internal {
    class Connection;
    struct ExchangeAccess;
    struct ExchangeState;
} // namespace internal

/**
 * The parse state of one request, filled by its connection's framing. An application reads
 * the same through HttpRequest's accessors.
 */
struct HttpRequestData
{
    /** Not filled by the library. */
    QByteArray mData;
    /** The request target, parsed. */
    QUrl mUrl;
    /** The name of the header whose value the parser reads next. */
    QString mCurrentHeaderField;
    /** The request's headers, keyed by name exactly as received. */
    QMap<QString, QString> mHeaders;
    /**
     * Whether the request can be handed over: its head is complete and, for a body, bytes of
     * it are in (or only the head, with ServerSettings::handOverAtHead).
     */
    bool mDone = false;
    /** The body bytes that arrived with the head; a stream from the client delivers them first. */
    QByteArray mBodyPartial;
    /** The query of the target. */
    QUrlQuery mQuery;
    /** The request this state belongs to. */
    HttpRequest* mHttpRquest;
};

/**
 * One HTTP exchange on one accepted connection, created by the server. It parses the request
 * head (and the body bytes that arrive with it), then emits signalReady() or, for a WebSocket
 * upgrade, signalUpgrade() with the socket. The application answers through write() or the
 * stream factories. The request is a child of the server and deletes itself when its client
 * disconnects, when it rejects its input and after an upgrade; otherwise the application
 * deletes it, which flushes and closes the connection.
 *
 * With ServerSettings::keepAlive on, the exchange ends as soon as its response is complete
 * (write(), writeHead(), or the last byte of a stream to the client) and its request body is
 * read (by the parser or a stream from the client) or small enough to drop: the connection then
 * serves its next request through a new HttpRequest, and this one no longer touches it (a
 * further write on it is dropped; deleting it leaves the connection open). The object itself
 * ends as before: the application deletes it, or it deletes itself when the client leaves.
 * A connection whose exchange cannot end that way, or whose client asked for its end, closes
 * gracefully right after its response, whether or not the application still holds the request.
 * With ServerSettings::retireAnswered() the connection also deletes the answered request
 * itself (see AbstractServer::newHttpConnection()).
 */
class VESK_EXPORT HttpRequest : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HttpRequest)

public:
    /**
     * Fails the streams still running (DataStream::Failure::RequestEnded), then sends what is
     * written and closes the connection, gracefully while the client may still be sending. A
     * request whose exchange ended on a kept connection leaves that connection open.
     */
    ~HttpRequest() override;

    /**
     * Body bytes still in the socket: contentLength() minus the bytes parsed with the head; 0
     * for a chunked body, whose length is not known before it ends.
     */
    qint64 availableBytes() const;
    /** The request method, as http-parser names it (HTTP_GET, HTTP_PUT, ...). */
    http_method method() const;
    /** The request method as text ("GET", "PUT", ...). */
    QString methodString() const;
    /**
     * The request target, parsed. A target has no fragment; one sent anyway ("/a/#b") is kept
     * in the URL's fragment, so that an application can refuse it.
     */
    const QUrl& url() const;
    /** The query of the request target. */
    const QUrlQuery& query() const;
    /** The request's Content-Length; 0 without one (a chunked body announces no length). */
    qint64 contentLength() const;
    /** The request's headers, keyed by name exactly as received. */
    const QMap<QString, QString>& requestHeaders() const;
    /** Whether the request has a header named @a name, in any letter case. */
    bool hasRequestHeader(const QString& name) const;
    /** The value of the request header named @a name in any letter case; null if absent. */
    QString requestHeader(const QString& name) const;
    /** The client's address and port, as they were when its connection was accepted. */
    QHostAddress peerAddress() const;
    /** The client's port, as it was when its connection was accepted. */
    quint16 peerPort() const;
    /**
     * When the connection was accepted (UTC), and the milliseconds since, on a steady clock. For
     * a later request on a kept connection: when its first byte arrived.
     */
    QDateTime acceptedAt() const;
    /** Milliseconds since acceptedAt(), on a steady clock. */
    qint64 msecsSinceAccepted() const;
    /** This request's Logger, made by the server's factory when first needed. */
    Logger* logger();
    /** The method and target as one line for a log: "HttpRequest(url = '...', method = GET)". */
    QString toString() const;

    /**
     * Sets a response header for the next response head; the same name replaces the value, and
     * the lines appendHeader() added under it.
     */
    void addHeader(const QString& key, const QString& value);
    /**
     * Adds a further response header line, beside any of the same name (two Set-Cookie lines).
     * The fields the library writes itself (Connection, Content-Length, Content-Type, Date,
     * Transfer-Encoding) are set once, by it or through addHeader(); appended, they are dropped.
     */
    void appendHeader(const QString& key, const QString& value);
    /**
     * Sends an interim response, @a status 100 to 199, with @a headers and no body, ahead of the
     * final response: "104 Upload Resumption Supported" with the upload's Location, "103 Early
     * Hints". It goes out in order with what the connection sends before and after it; a CR,
     * LF or NUL in a value becomes a space, as in the final response. Returns false and sends
     * nothing for 101 (an upgrade goes through signalUpgrade()), outside 100 to 199, for a
     * header name that is not a field name, to an HTTP/1.0 client, once the final response has
     * begun, or when the exchange has ended. Sending 100 here spares the one the library sends
     * for "Expect: 100-continue".
     */
    bool writeInformational(int status,
                            const QList<std::pair<QString, QString>>& headers =
                                    QList<std::pair<QString, QString>>());
    /** Writes a complete response with @a data as its body. */
    void write(int status, const QByteArray& data, const QString& contentType);
    /** Writes @a jsonValue as a complete "application/json" response. */
    void write(int status, const QJsonValue& jsonValue);
    /**
     * Writes a response head that announces @a contentLength body bytes of @a contentType, and
     * no body: the answer to a HEAD request, with the Content-Length its GET would have.
     */
    void writeHead(int status, const QString& contentType, qint64 contentLength);

    /**
     * Writes the response head at once and streams @a fileSize bytes of @a from as its body.
     * @a from stays the caller's and must outlive the stream. A negative @a fileSize streams
     * until @a from ends (a file read to its end, a closed or finished device): chunked to
     * HTTP/1.1 clients, to older ones as a body that ends with the connection. On a request
     * whose connection has ended or moved on, this stream and one from the client fail at once.
     */
    DataStream* createDataStreamToClient(int status, const QString& contentType, QIODevice* from,
                                         qint64 fileSize, qint64 bufferSize);
    /**
     * Streams @a fileSize request body bytes, those parsed with the head first, into @a to,
     * which must be open for writing and outlive the stream. Writes no response. A chunked body
     * arrives decoded; with a negative @a fileSize the stream runs until the body ends (its
     * last chunk, or contentLength() bytes), and bytesDelivered() then tells its length.
     */
    DataStream* createDataStreamFromClient(QIODevice* to, qint64 fileSize, qint64 bufferSize);
    /** The same, but the stream fails once the body passes @a maxSize bytes. */
    DataStream* createDataStreamFromClient(QIODevice* to, qint64 fileSize, qint64 bufferSize,
                                           qint64 maxSize);
    /**
     * Reads the whole request body into memory, decoded when chunked, and emits
     * signalBodyRead() with it once its last byte is in (an empty body for a request without
     * one), always after this call has returned. A body above @a maxBytes
     * (ServerSettings::unlimited: no bound) is refused with 413, before any body byte is read
     * when its Content-Length says so; bad chunk framing with 400. Both are answered whatever
     * ServerSettings::errorStatuses says, since the client is still waiting for an answer to
     * its body; a body that ends early is refused as a malformed head is. A refused request
     * ends as the server's own refusals do: no signal comes, the connection closes gracefully
     * and the request deletes itself, as it does when its client leaves mid-body.
     */
    void readBody(qint64 maxBytes);

Q_SIGNALS:
    /**
     * A WebSocket upgrade request: @a sock, with the whole handshake still unread, goes to the
     * server's QWebSocketServer. The server connects to it; the request then deletes itself.
     */
    void signalUpgrade(QTcpSocket* sock);
    /**
     * The request is ready to be answered: its head is complete, and for a request with a body
     * its first body bytes are in (or only the head, with ServerSettings::handOverAtHead). The
     * server connects to it and calls AbstractServer::newHttpConnection().
     */
    void signalReady();
    /**
     * The body readBody() asked for is in, whole. A receiver may answer and delete the
     * request at once; @a body stays valid until the receiver returns.
     */
    void signalBodyRead(const QByteArray& body);

private:
    // Made by its connection, which reaches the private side through internal::ExchangeAccess.
    friend struct internal::ExchangeAccess;

    HttpRequest(internal::Connection* connection, AbstractServer* parent);

    // The trace: a line's level is checked against the threshold before the Logger is made, so
    // a server that drops its trace makes none for its requests.
    bool traceOn(LogLevel level) const;
    friend bool traceEnabled(const HttpRequest* request, LogLevel level)
    {
        return request->traceOn(level);
    }
    friend Logger* traceLogger(HttpRequest* request) { return request->logger(); }

    std::unique_ptr<internal::ExchangeState> d;
};

} // namespace vesk

#endif // VESK_HTTPREQUEST_H
