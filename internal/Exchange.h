// SPDX-License-Identifier: MIT
#ifndef VESK_INTERNAL_EXCHANGE_H
#define VESK_INTERNAL_EXCHANGE_H

#include <vesk/AbstractServer.h>
#include <vesk/HttpRequest.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QMetaMethod>
#include <QPointer>
#include <QString>

#include <memory>
#include <utility>

#include <http_parser.h>

namespace vesk::internal {

class Connection;
class ExchangeLink;

/**
 * The private side of one HttpRequest: what its client asked (filled by the framing) and what
 * the application answered so far. It reaches its connection only through `link`, which is
 * null once the connection is gone; `ended` once the connection has moved on from it.
 */
struct ExchangeState
{
    explicit ExchangeState(HttpRequest* request) : q(request) { data.mHttpRquest = request; }

    HttpRequest* q;
    ExchangeLink* link = nullptr;
    bool ended = false;
    std::shared_ptr<const ServerSettings> settings;
    QPointer<LoggerFactory> loggerFactory;
    Logger* logger = nullptr;

    // The request as parsed.
    HttpRequestData data;
    http_method method = HTTP_GET;
    unsigned short httpMajor = 1;
    unsigned short httpMinor = 1;
    bool chunked = false;
    qint64 contentLength = 0;
    qint64 alreadyRead = 0;
    bool headComplete = false;
    bool messageComplete = false;
    // Handed over at the end of its head: the body's first bytes, still framed when chunked.
    bool atHead = false;
    QByteArray chunkedStart;
    // Chunk framing the parser met before the body's stream took over: the CRLF after a
    // chunk's data still due or found wrong.
    int chunkLineEndDue = 0;
    bool badChunkLineEnd = false;

    // The answer so far.
    bool continueSent = false;
    bool bodyReceived = false;
    bool bodyStreaming = false;
    bool responseStarted = false;
    bool responseDone = false;
    bool keepAlive = false;
    bool graceful = false;
    QMap<QString, QString> headers;
    // The response head while it is written.
    QByteArray head;
    // Response header lines beside those of headers, in the order they were appended.
    QList<std::pair<QString, QString>> appendedHeaders;

    QHostAddress peerAddress;
    quint16 peerPort = 0;
    QElapsedTimer accepted;
    qint64 acceptedAtMsecs = 0;

    // Whether the client may still be sending this request's body.
    bool bodyPending() const { return data.mDone && !messageComplete && !bodyReceived; }
    qint64 availableBytes() const { return std::max<qint64>(contentLength - alreadyRead, 0); }
    // Whether the unread rest of the body is small enough to read and drop.
    bool bodyDroppable() const
    {
        const qint64 left = availableBytes();
        return !chunked && left >= 0 && left <= settings->keepAliveDrainBytes;
    }
    QString findRequestHeader(const QString& name, bool* found) const
    {
        // Field names are case-insensitive on the wire; the map keeps them as received.
        for (auto it = data.mHeaders.cbegin(); it != data.mHeaders.cend(); ++it) {
            if (it.key().compare(name, Qt::CaseInsensitive) == 0) {
                *found = true;
                return it.value();
            }
        }
        *found = false;
        return QString();
    }
    bool isRedacted(const QString& name) const;
};

/**
 * What the connection needs of HttpRequest beyond its public API: making one, and its private
 * side.
 */
struct ExchangeAccess
{
    static HttpRequest* create(Connection* connection, AbstractServer* server)
    {
        return new HttpRequest(connection, server);
    }
    static ExchangeState* state(HttpRequest* request) { return request->d.get(); }
    /** Whether anyone besides the server waits for @a request's signalReady(). */
    static bool readyWatched(const HttpRequest* request)
    {
        return request->isSignalConnected(QMetaMethod::fromSignal(&HttpRequest::signalReady));
    }
};

} // namespace vesk::internal

#endif // VESK_INTERNAL_EXCHANGE_H
