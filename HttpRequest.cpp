// SPDX-License-Identifier: MIT
#include <vesk/HttpRequest.h>

#include <vesk/AbstractServer.h>
#include <vesk/DataStream.h>
#include <vesk/Logger.h>

#include "internal/Connection.h"
#include "internal/Exchange.h"
#include "internal/HeadChecks.h"
#include "internal/ResponseHead.h"
#include "internal/StreamFactory.h"
#include "internal/Trace.h"

#include <QBuffer>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QTcpSocket>

#include <algorithm>
#include <utility>

namespace vesk {

namespace {

    // Bodies up to this size are copied behind the response head and written with it.
    constexpr qsizetype smallBodySize = 16 * 1024;

    QString logSafe(const QString& text)
    {
        return Logger::escape(text);
    }

    bool isCredentialHeader(const QString& name)
    {
        return name.compare(QLatin1String("Authorization"), Qt::CaseInsensitive) == 0
                || name.compare(QLatin1String("Proxy-Authorization"), Qt::CaseInsensitive) == 0
                || name.compare(QLatin1String("Cookie"), Qt::CaseInsensitive) == 0
                || name.compare(QLatin1String("Set-Cookie"), Qt::CaseInsensitive) == 0;
    }

    // The connection an exchange still has to itself; null once it ended, moved on or closed:
    // what is written then is dropped.
    internal::ExchangeLink* link(const internal::ExchangeState* d)
    {
        return d->link && d->link->serves(d) ? d->link : nullptr;
    }

    // A response to this request is its head alone: the answer to HEAD (a body after it would
    // be taken for the start of the next response), and the statuses that never have one.
    bool headOnly(const internal::ExchangeState* d, int status)
    {
        return d->method == HTTP_HEAD || (status >= 100 && status < 200) || status == 204
                || status == 304;
    }

    // The status line starts the head, collected in d->head until it is complete.
    void startHead(internal::ExchangeState* d, int status)
    {
        d->responseStarted = true;
        internal::writeStatusLine(d->head, status, d->settings->reasonPhrases);
        VESK_DEBUG(
                d->q,
                QStringLiteral("write to client: header = %1").arg(QString::fromLatin1(d->head)));
    }

    // Ends the head with the library's own headers and sends it: queued when the response is
    // @a complete with it, at once before a stream. Without keep-alive the library reads one
    // request per connection, so every response says the connection ends.
    void endHead(internal::ExchangeState* d, int status, bool complete, const QString& contentType,
                 qint64 contentLength, bool chunked, const QByteArray& smallBody = QByteArray())
    {
        internal::ExchangeLink* conn = link(d);
        // A body that will be left unread and cannot be dropped ends the connection, and so
        // does a server that is stopping: say so now.
        if (d->keepAlive
            && ((d->bodyPending() && !d->bodyStreaming && !d->bodyDroppable())
                || (conn && conn->stopping())))
            d->keepAlive = false;
        using Kind = internal::OwnHeader::Kind;
        // In the order of their names, as writeHeaders() merges them. 1xx and 204 responses
        // have no body to measure; a 304 describes the body it stands for, which only the
        // application knows.
        internal::OwnHeader own[5];
        int count = 0;
        own[count++] = { QLatin1String("Connection"), Kind::Text,
                         d->keepAlive ? QStringView(u"keep-alive") : QStringView(u"close"), 0 };
        if (status != 304) {
            const bool omitted =
                    contentLength < 0 || status == 204 || (status >= 100 && status < 200);
            own[count++] = { QLatin1String("Content-Length"),
                             omitted ? Kind::Omitted : Kind::Number,
                             {},
                             contentLength };
        }
        own[count++] = { QLatin1String("Content-Type"), Kind::Text, contentType, 0 };
        if (d->settings->dateHeader && conn)
            own[count++] = { QLatin1String("Date"), Kind::Text, conn->date(), 0 };
        if (chunked)
            own[count++] = { QLatin1String("Transfer-Encoding"), Kind::Text,
                             QStringView(u"chunked"), 0 };
        internal::writeHeaders(d->head, *d, own, count);
        {
            internal::HeadWriter head(d->head);
            head.append("\r\n", 2);
            head.append(smallBody);
        }
        if (conn) {
            if (complete)
                conn->queueResponse(d, d->head);
            else
                conn->sendNow(d, d->head);
        }
        d->head.clear();
    }

    void responseComplete(internal::ExchangeState* d)
    {
        d->responseDone = true;
        if (internal::ExchangeLink* conn = link(d))
            conn->responseComplete(d);
    }

    void refuse(internal::ExchangeState* d, int status, bool alwaysAnswer)
    {
        if (internal::ExchangeLink* conn = link(d))
            conn->refuse(d, status, alwaysAnswer);
        else
            d->q->deleteLater();
    }

} // namespace

namespace internal {

    bool ExchangeState::isRedacted(const QString& name) const
    {
        return isCredentialHeader(name)
                || settings->redactedHeaders.contains(name, Qt::CaseInsensitive);
    }

} // namespace internal

// --- Construction ---

HttpRequest::HttpRequest(internal::Connection* connection, AbstractServer* parent)
    : QObject(connection->adoptsOnHead() ? static_cast<QObject*>(connection) : parent),
      d(std::make_unique<internal::ExchangeState>(this))
{
    d->link = connection->link();
    d->settings = connection->settings();
    d->loggerFactory = parent->getLoggerFactory();
    VESK_DEBUG(this, QStringLiteral("HttpRequest c_tor"));
}

HttpRequest::~HttpRequest()
{
    VESK_DEBUG(this, QStringLiteral("~HttpRequest"));
    // Streams still running die with this request. They say so now, while the request their
    // receivers may touch is still whole.
    const auto streams = findChildren<DataStream*>(QString(), Qt::FindDirectChildrenOnly);
    for (DataStream* stream : streams)
        internal::StreamFactory::endWithRequest(stream);
    // Null after an upgrade, and also when the server's destruction already took the socket
    // and its connection with the QTcpServer.
    if (d->link)
        d->link->exchangeDestroyed(d.get());
}

// --- Accessors ---

qint64 HttpRequest::availableBytes() const
{
    // A chunked body has no Content-Length to count down from.
    return d->availableBytes();
}

http_method HttpRequest::method() const
{
    return d->method;
}

QString HttpRequest::methodString() const
{
    return QString::fromUtf8(http_method_str(method()));
}

const QUrl& HttpRequest::url() const
{
    return d->data.mUrl;
}

const QUrlQuery& HttpRequest::query() const
{
    return d->data.mQuery;
}

qint64 HttpRequest::contentLength() const
{
    return d->contentLength;
}

const QMap<QString, QString>& HttpRequest::requestHeaders() const
{
    return d->data.mHeaders;
}

bool HttpRequest::hasRequestHeader(const QString& name) const
{
    bool found = false;
    d->findRequestHeader(name, &found);
    return found;
}

QString HttpRequest::requestHeader(const QString& name) const
{
    bool found = false;
    return d->findRequestHeader(name, &found);
}

QHostAddress HttpRequest::peerAddress() const
{
    return d->peerAddress;
}

quint16 HttpRequest::peerPort() const
{
    return d->peerPort;
}

QDateTime HttpRequest::acceptedAt() const
{
    return QDateTime::fromMSecsSinceEpoch(d->acceptedAtMsecs, Qt::UTC);
}

qint64 HttpRequest::msecsSinceAccepted() const
{
    return d->accepted.elapsed();
}

Logger* HttpRequest::logger()
{
    if (!d->logger) {
        // The factory goes before its requests when the server is destroyed.
        LoggerFactory* factory = d->loggerFactory;
        d->logger = factory ? factory->createLogger(this) : new Logger(nullptr, this);
    }
    return d->logger;
}

bool HttpRequest::traceOn(LogLevel level) const
{
    if (d->logger)
        return d->logger->isEnabled(level);
    const LoggerFactory* factory = d->loggerFactory.data();
    return !factory || level >= factory->level();
}

QString HttpRequest::toString() const
{
    return QStringLiteral("HttpRequest(url = '%1', method = %2)")
            .arg(d->data.mUrl.toString(QUrl::PrettyDecoded), methodString());
}

// --- Responses ---

void HttpRequest::addHeader(const QString& key, const QString& value)
{
    d->headers.insert(key, value);
    if (!d->appendedHeaders.isEmpty())
        d->appendedHeaders.removeIf([&key](const auto& line) { return line.first == key; });
}

void HttpRequest::appendHeader(const QString& key, const QString& value)
{
    d->appendedHeaders.append({ key, value });
}

void HttpRequest::write(int status, const QByteArray& data, const QString& contentType)
{
    VESK_DEBUG(this,
               QStringLiteral("write to client: status = %1, data (size) = %2, contentType = %3")
                       .arg(QString::number(status), QString::number(data.size()), contentType));
    startHead(d.get(), status);
    const bool sendBody = !headOnly(d.get(), status);
    // A small body travels in the head's buffer; a large one is not copied.
    const bool small = data.size() <= smallBodySize;
    endHead(d.get(), status, true, contentType, data.size(), false,
            small && sendBody ? data : QByteArray());
    if (!small && sendBody) {
        if (internal::ExchangeLink* conn = link(d.get()))
            conn->queueResponse(d.get(), data);
    }
    responseComplete(d.get());
}

void HttpRequest::write(int status, const QJsonValue& jsonValue)
{
    QByteArray body;
    if (jsonValue.isArray()) {
        body = QJsonDocument(jsonValue.toArray()).toJson(QJsonDocument::Indented);
    } else if (jsonValue.isObject()) {
        body = QJsonDocument(jsonValue.toObject()).toJson(QJsonDocument::Indented);
    } else {
        // A document holds only arrays and objects: serialise the scalar inside a one-element
        // array and strip the brackets, which keeps Qt's own number and string escaping.
        const QJsonValue scalar = jsonValue.isUndefined() ? QJsonValue() : jsonValue;
        const QByteArray wrapped =
                QJsonDocument(QJsonArray{ scalar }).toJson(QJsonDocument::Compact);
        body = wrapped.mid(1, wrapped.size() - 2);
    }
    write(status, body, QStringLiteral("application/json"));
}

void HttpRequest::writeHead(int status, const QString& contentType, qint64 contentLength)
{
    VESK_DEBUG(
            this,
            QStringLiteral("write to client: head only: status = %1, length = %2, contentType = %3")
                    .arg(QString::number(status), QString::number(contentLength),
                         logSafe(contentType)));
    startHead(d.get(), status);
    endHead(d.get(), status, true, contentType, contentLength, false);
    responseComplete(d.get());
}

bool HttpRequest::writeInformational(int status, const QList<std::pair<QString, QString>>& headers)
{
    internal::ExchangeLink* conn = link(d.get());
    // An HTTP/1.0 client takes any status line for the final response.
    const bool http11 = d->httpMajor > 1 || (d->httpMajor == 1 && d->httpMinor >= 1);
    if (status < 100 || status > 199 || status == 101 || !http11 || d->responseStarted || !conn) {
        VESK_DEBUG(this,
                   QStringLiteral("writeInformational: refused: status = %1")
                           .arg(QString::number(status)));
        return false;
    }
    for (const auto& [name, value] : headers) {
        if (!internal::isFieldName(name.toUtf8()))
            return false;
    }
    const QByteArray bytes = internal::informationalHead(status, headers);
    VESK_DEBUG(this,
               QStringLiteral("writeInformational: %1").arg(logSafe(QString::fromUtf8(bytes))));
    if (status == 100)
        d->continueSent = true;
    // Behind the responses still queued for this connection, ahead of whatever follows.
    conn->sendNow(d.get(), bytes);
    return true;
}

// --- Body streams ---

DataStream* HttpRequest::createDataStreamToClient(int status, const QString& contentType,
                                                  QIODevice* from, qint64 fileSize,
                                                  qint64 bufferSize)
{
    VESK_DEBUG(this, QStringLiteral("createDataStreamToClient"));
    // Of unknown length, the body goes in chunks to HTTP/1.1 clients; to older ones it ends
    // with the connection.
    const bool unknownLength = fileSize < 0;
    // Without a body the stream delivers nothing; the head of a HEAD response still says what
    // its GET would send.
    const bool head = headOnly(d.get(), status);
    const bool bodyless = head && method() != HTTP_HEAD;
    const bool chunked = unknownLength && !bodyless
            && (d->httpMajor > 1 || (d->httpMajor == 1 && d->httpMinor >= 1));
    const bool endsWithConnection = unknownLength && !chunked && !head;
    if (endsWithConnection)
        d->keepAlive = false;
    // The response is complete again only at the stream's end.
    d->responseDone = false;
    startHead(d.get(), status);
    endHead(d.get(), status, false, contentType, unknownLength ? -1 : fileSize, chunked);
    internal::ExchangeLink* conn = link(d.get());
    internal::StreamOptions options;
    options.chunkedOut = chunked && !head;
    options.hopMsec = d->settings->pacedStreams ? 0 : -1;
    DataStream* stream = internal::StreamFactory::create(
            from, conn ? conn->responseBody(d.get()) : nullptr, QByteArray(), head ? 0 : fileSize,
            bufferSize, d->loggerFactory.data(), this, options);
    // Connected first, so that they run before the application's own receivers.
    connect(stream, &DataStream::signalDone, this, [this, endsWithConnection]() {
        if (internal::ExchangeLink* conn = link(d.get()); conn && endsWithConnection)
            conn->endWithResponse(d.get());
        responseComplete(d.get());
    });
    connect(stream, &DataStream::signalFailed, this, [this]() {
        // The client waits for bytes that will not come: only the connection's end tells it.
        internal::ExchangeLink* conn = link(d.get());
        if (d->keepAlive && conn) {
            d->keepAlive = false;
            conn->responseBroken(d.get());
        }
    });
    return stream;
}

DataStream* HttpRequest::createDataStreamFromClient(QIODevice* to, qint64 fileSize,
                                                    qint64 bufferSize)
{
    return createDataStreamFromClient(to, fileSize, bufferSize, -1);
}

DataStream* HttpRequest::createDataStreamFromClient(QIODevice* to, qint64 fileSize,
                                                    qint64 bufferSize, qint64 maxSize)
{
    VESK_DEBUG(this, QStringLiteral("createDataStreamFromClient"));
    internal::ExchangeLink* conn = link(d.get());
    // Handed over at its head, the request has not told the client to go on yet.
    if (d->atHead && !d->continueSent && conn
        && requestHeader(QStringLiteral("Expect"))
                        .compare(QLatin1String("100-continue"), Qt::CaseInsensitive)
                == 0) {
        conn->sendContinue(d.get(), QStringLiteral("createDataStreamFromClient"));
    }
    // The body as the protocol frames it: for a chunked one a decoder, which sees where it ends.
    bool decoded = false;
    QIODevice* source = conn ? conn->requestBody(d.get(), bufferSize, this, &decoded) : nullptr;
    const qint64 size = fileSize < 0 && !decoded ? d->contentLength : fileSize;
    internal::StreamOptions options;
    options.maxLength = maxSize;
    options.hopMsec = d->settings->pacedStreams ? 0 : -1;
    DataStream* stream =
            internal::StreamFactory::create(source, to, d->data.mBodyPartial, size, bufferSize,
                                            d->loggerFactory.data(), this, options);
    // Connected first, so that it runs before the application's own receivers.
    d->bodyStreaming = true;
    const QPointer<QIODevice> body(decoded ? source : nullptr);
    connect(stream, &DataStream::signalDone, this, [this, size, body, decoded]() {
        d->bodyStreaming = false;
        if (decoded) {
            if (internal::ExchangeLink* conn = link(d.get()); conn && body)
                conn->requestBodyEnded(d.get(), body, false);
        } else if (size >= d->contentLength) {
            d->bodyReceived = true;
        }
        if (d->responseDone)
            responseComplete(d.get());
    });
    connect(stream, &DataStream::signalFailed, this, [this, body]() {
        d->bodyStreaming = false;
        if (internal::ExchangeLink* conn = link(d.get()); conn && body)
            conn->requestBodyEnded(d.get(), body, true);
        if (d->responseDone)
            responseComplete(d.get());
    });
    return stream;
}

void HttpRequest::readBody(qint64 maxBytes)
{
    VESK_DEBUG(this, QStringLiteral("readBody"));
    // Known too large before a byte of it is read, and before a 100 Continue could go out.
    if (maxBytes >= 0 && !d->chunked && d->contentLength > maxBytes) {
        VESK_ERROR(
                this,
                QStringLiteral("readBody: Content-Length above %1").arg(QString::number(maxBytes)));
        refuse(d.get(), 413, true);
        return;
    }
    auto* buffer = new QBuffer(this);
    buffer->open(QIODevice::WriteOnly);
    // One chunk per step: small enough that a body passing the bound is caught within it.
    constexpr qint64 step = 64 * 1024;
    DataStream* stream = createDataStreamFromClient(buffer, -1, step, maxBytes < 0 ? -1 : maxBytes);
    connect(stream, &DataStream::signalDone, this, [this, buffer]() {
        // A copy on this stack: the receiver may delete the request, and the buffer with it.
        const QByteArray body = buffer->data();
        Q_EMIT signalBodyRead(body);
    });
    connect(stream, &DataStream::signalFailed, this, [this, stream](const QString& reason) {
        // Reported from the destructor: the request is already ending.
        if (stream->failure() == DataStream::Failure::RequestEnded)
            return;
        VESK_ERROR(this, QStringLiteral("readBody: refused: %1").arg(logSafe(reason)));
        switch (stream->failure()) {
        case DataStream::Failure::TooLong:
            refuse(d.get(), 413, true);
            break;
        case DataStream::Failure::BadInput:
            refuse(d.get(), 400, true);
            break;
        default:
            refuse(d.get(), 400, false);
            break;
        }
    });
}

} // namespace vesk
