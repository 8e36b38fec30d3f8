// SPDX-License-Identifier: MIT
#ifndef VESK_ABSTRACTSERVER_H
#define VESK_ABSTRACTSERVER_H

#include <vesk/vesk_export.h>

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSharedDataPointer>
#include <QSslConfiguration>
#include <QStringList>

#include <memory>
#include <optional>

#include <vesk/Logger.h>

class QTcpServer;
class QTcpSocket;
class QWebSocketServer;

namespace vesk {

class HttpRequest;
struct ServerSettings;

namespace internal {
    class ServerCore;
    struct ServerSettingsPrivate;

    /**
     * Holds the settings added after ServerSettings' first fields, behind a private pointer, so
     * that settings can grow without changing the size of ServerSettings. A value: copies are
     * independent.
     */
    class VESK_EXPORT ServerSettingsExtension
    {
    public:
        /** Every added setting at its default. */
        ServerSettingsExtension() noexcept;
        /** A copy: later changes to either leave the other as it is. */
        ServerSettingsExtension(const ServerSettingsExtension& other);
        /** Takes the settings of @a other. */
        ServerSettingsExtension(ServerSettingsExtension&& other) noexcept;
        /** Copies the settings of @a other. */
        ServerSettingsExtension& operator=(const ServerSettingsExtension& other);
        /** Takes the settings of @a other. */
        ServerSettingsExtension& operator=(ServerSettingsExtension&& other) noexcept;
        ~ServerSettingsExtension();

    private:
        friend struct ::vesk::ServerSettings;
        QSharedDataPointer<ServerSettingsPrivate> d;
    };
} // namespace internal

/**
 * Everything an application can tune about its server, each member with its default. With
 * every member at its default the server behaves as it always has: the application's responses
 * carry the reason phrase "OK", and every trace line is written. The responses the server sends
 * by itself (100 Continue, and those of errorStatuses) carry their standard reason phrases.
 * Requests take the settings in force when their connection is accepted.
 *
 * A value type: copies are independent. The public fields stay as they are; every setting
 * added from now on is an accessor pair (like retireAnswered()) kept behind a private pointer,
 * so that settings can grow without changing the size of this struct.
 */
struct VESK_EXPORT ServerSettings
{
    /**
     * "No limit", taken by every limit below: headTimeoutMsec, stallTimeoutMsec,
     * keepAliveIdleMsec, maxHeadBytes (there: http-parser's own 80 KiB), maxTargetLength,
     * maxBodyBytes, maxConnections, maxConnectionsPerAddress, maxUnsentBytes,
     * maxWebSocketUnsentBytes; and by HttpRequest::readBody(). The older spellings keep their
     * meaning: 0 is no limit too, except for maxBodyBytes, where 0 refuses every body with a
     * Content-Length above 0.
     */
    static constexpr int unlimited = -1;

    /** Send the standard reason phrase of each status ("404 Not Found") instead of "OK". */
    bool reasonPhrases = false;
    /**
     * The least severe log level written by the server's LoggerFactory; the library checks it
     * before it formats a line, so dropped lines cost nothing. LogLevel::Debug keeps everything.
     */
    LogLevel logLevel = LogLevel::Debug;
    /**
     * Request and response header names, besides Authorization, Proxy-Authorization, Cookie
     * and Set-Cookie, whose values the trace writes as "<redacted>" (any letter case).
     */
    QStringList redactedHeaders;

    /**
     * Keep connections open for further requests: HTTP/1.1 unless the client sends
     * "Connection: close", HTTP/1.0 only with "Connection: keep-alive"; each response says
     * which. Pipelined requests are answered in order, and the connections send without
     * Nagle's delay (TCP_NODELAY). Off: one request per connection, and every response says
     * "Connection: close". See HttpRequest for when an exchange ends. On, a request that waits
     * for its head is a QObject child of its connection (the server's findChildren() still
     * finds it) and becomes the server's when its head is complete, before
     * AbstractServer::newHttpConnection(): QObject finds a child it removes by a scan from the
     * first, so idle connections would otherwise slow the deletion of every request.
     */
    bool keepAlive = false;
    /**
     * With keepAlive: how long a connection may wait for its next request before it closes
     * (0 or unlimited: as long as the client keeps it).
     */
    int keepAliveIdleMsec = 5000;
    /**
     * With keepAlive: the largest unread request body that is read and dropped to reach the
     * next request; a connection with more left unread closes after its response.
     */
    qint64 keepAliveDrainBytes = 1024 * 1024;
    /**
     * Response bytes a connection may leave unsent (in its socket, or waiting to be sent)
     * before it stops reading further requests; it reads on once less is left, so a client
     * that pipelines requests without reading the answers is held back by TCP instead of
     * filling the server's memory. A larger response still goes out whole. While output waits
     * like this, stallTimeoutMsec ends a client that reads nothing. 0 or unlimited: no bound.
     */
    qint64 maxUnsentBytes = 1024 * 1024;

    /**
     * Streams move their next chunk as soon as the network can take it (a zero-delay step
     * that still returns to the event loop) instead of stepping on 1 ms timers. Memory stays
     * bounded to about two chunks per stream either way.
     */
    bool pacedStreams = false;

    /**
     * Answer what the server refuses with a short status response that says
     * "Connection: close" (400 malformed head, 408 timeout, 413 body above maxBodyBytes, 414
     * target above maxTargetLength, 431 head above maxHeadBytes, 505 HTTP version other than
     * 1.x, 503/429 over a connection cap, 501 with notImplementedStatus) and close gracefully.
     * Off: a bare close.
     */
    bool errorStatuses = false;
    /**
     * With errorStatuses: a method the server does not know (one the parser does not take, and
     * CONNECT, since the server is no proxy) is answered 501 instead of 400.
     */
    bool notImplementedStatus = false;
    /**
     * Refuse an HTTP/1.1 request without a Host header, or with one that is no host and optional
     * port (empty, with spaces, a port that is no number up to 65535, a malformed IPv6 literal):
     * 400 with errorStatuses, otherwise a bare close. Two Host headers are refused always.
     */
    bool requireHost = false;
    /**
     * A Date header (the server's clock, as an IMF-fixdate) on every response, those the
     * server sends by itself included. An application's own Date header gives way to it.
     */
    bool dateHeader = false;
    /** The head must be complete within this time of the accept (0 or unlimited: no limit). */
    int headTimeoutMsec = 0;
    /**
     * An exchange that waits on its client (body bytes not arriving, response bytes not being
     * read) ends after this time without progress either way (0 or unlimited: no limit). A
     * transfer that makes progress, however slowly, is never cut. A response left unread ends
     * with a reset, so that the kernel drops what it still holds for the client as well.
     */
    int stallTimeoutMsec = 0;
    /**
     * The largest request head in bytes (0 or unlimited: http-parser's own limit of 80 KiB,
     * which no setting raises).
     */
    qint64 maxHeadBytes = 0;
    /** The longest request target in bytes (0 or unlimited: no limit beyond the head's). */
    qint64 maxTargetLength = 0;
    /**
     * The largest Content-Length accepted (unlimited, the default: no limit; 0 refuses every
     * body with a Content-Length): a larger one is refused before any body byte is read and
     * without 100 Continue. A chunked body is bounded by the stream that reads it
     * (HttpRequest::createDataStreamFromClient(), HttpRequest::readBody()).
     */
    qint64 maxBodyBytes = unlimited;
    /**
     * Connections served at once, in total and from one client address (0 or unlimited: no
     * limit); connections handed to the WebSocket server count until they close. A refused
     * connection counts toward neither and is closed within a second; while a few refusals of
     * its address are still closing, a further one is aborted without an answer. Every
     * connection counts from its accept, so caps set on a server with connections open apply
     * to those too.
     */
    int maxConnections = 0;
    /**
     * Connections served at once from one client address (0 or unlimited: no limit); see
     * maxConnections.
     */
    int maxConnectionsPerAddress = 0;
    /**
     * Bytes a connection handed to the WebSocket server may hold unsent before it is aborted
     * (a warning says so): a client that sends pings, or asks for messages, and never reads
     * would otherwise grow the server without end. Checked after each read, as its bytes leave
     * and once a second; a message larger than this also ends the connection. 0 or unlimited:
     * no bound.
     */
    qint64 maxWebSocketUnsentBytes = 16 * 1024 * 1024;
    /**
     * Hand a request with a body to newHttpConnection() as soon as its head is complete,
     * before any body byte is read: the application can refuse it (no 100 Continue goes
     * out, and the body is dropped or the connection closed) or accept it (100 Continue goes
     * out when its stream starts). Off: it is handed over at its first body bytes.
     */
    bool handOverAtHead = false;

    /**
     * TLS on the server's port: with a local certificate and private key set, every
     * connection is HTTPS (and WebSocket upgrades wss); each request's socket is then a
     * QSslSocket. None, or a configuration without them (the default): plain HTTP. Takes
     * effect at listen() and for connections accepted after setSettings(). Optional, because
     * the first QSslConfiguration object loads the TLS backend (several MiB).
     */
    std::optional<QSslConfiguration> tls;

    /**
     * The settings a server reachable over a network wants; the defaults keep the behaviour
     * of the first releases. Turned on: keepAlive, pacedStreams, errorStatuses,
     * notImplementedStatus, reasonPhrases, dateHeader, requireHost and retireAnswered(). Bounded: the head to
     * 10 s (headTimeoutMsec) and 32 KiB (maxHeadBytes), enough for a browser's cookies; the
     * target to 8 KiB (maxTargetLength), what common clients and proxies pass; a Content-Length
     * to 1 GiB (maxBodyBytes), since bodies stream and an upload of a file should pass while an
     * absurd length is refused at once; an exchange without progress to 60 s (stallTimeoutMsec);
     * 512 connections at once (maxConnections), well below a default limit of 1024 open files,
     * and 64 from one address (maxConnectionsPerAddress), room for a few browsers behind one
     * NAT. Everything else keeps its default. Change members of the result to suit:
     * `ServerSettings s = ServerSettings::recommended(); s.maxBodyBytes = 0;`.
     */
    static ServerSettings recommended()
    {
        ServerSettings s;
        s.keepAlive = true;
        s.setRetireAnswered(true);
        s.pacedStreams = true;
        s.errorStatuses = true;
        s.notImplementedStatus = true;
        s.reasonPhrases = true;
        s.dateHeader = true;
        s.requireHost = true;
        s.headTimeoutMsec = 10 * 1000;
        s.stallTimeoutMsec = 60 * 1000;
        s.maxHeadBytes = 32 * 1024;
        s.maxTargetLength = 8 * 1024;
        s.maxBodyBytes = qint64(1024) * 1024 * 1024;
        s.maxConnections = 512;
        s.maxConnectionsPerAddress = 64;
        return s;
    }

    /**
     * With keepAlive: the connection deletes each answered HttpRequest itself, once its
     * response is complete and its request body read or drained (and after the handler that
     * answered it has returned), so that the application deletes none. A request the
     * application deletes earlier, or one whose connection closes first, ends as before.
     * Off (the default): the application deletes every request, as it always has. On in
     * recommended().
     */
    bool retireAnswered() const;
    /** Sets retireAnswered(). */
    void setRetireAnswered(bool on);

    /**
     * The settings behind the accessor pairs. Not for applications: it is public only so that
     * ServerSettings stays an aggregate (`ServerSettings{ .keepAlive = true }` keeps working),
     * and last, so that positional initialisation of the fields above keeps working too.
     */
    internal::ServerSettingsExtension d;
};

/**
 * The base of an application's HTTP server on one TCP port. It creates one HttpRequest per
 * accepted connection and hands each complete request to newHttpConnection(); WebSocket
 * upgrade requests go to the QWebSocketServer returned by webSocketServer(). Requests are
 * QObject children of the server (with ServerSettings::keepAlive from when their head is
 * complete); the server never deletes an unanswered one itself, and an answered one only with
 * ServerSettings::retireAnswered().
 */
class VESK_EXPORT AbstractServer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AbstractServer)

public:
    /** A server that does not listen yet; call listen(). */
    explicit AbstractServer(QObject* parent = nullptr);
    /** Ends the server's connections and requests with it. */
    ~AbstractServer() override;

    /**
     * Called once for each request, from inside the request's handling of its socket's
     * readyRead: a request without a body when its head is complete, a request with a body as
     * soon as its first body bytes have arrived (the rest waits in the socket for
     * HttpRequest::createDataStreamFromClient()). The request deletes itself when its client
     * disconnects, so code that answers later holds a QPointer to it. The result is ignored.
     *
     * A handler that has answered in full may delete the request before it returns
     * (`delete request;`): nothing of it is touched afterwards. That spares the pass of the
     * event loop which deleteLater() posts, and on a kept connection, where every request is a
     * new object, this is a measurable part of what a small request costs.
     *
     * With ServerSettings::keepAlive and ServerSettings::retireAnswered() on, the application
     * deletes no request: the connection deletes each one once it is answered in full and its
     * body is read or drained, right after this handler returns for an answer given in it, or
     * on the next pass of the event loop for one given later. A request still unanswered is
     * the application's to answer (hold it in a QPointer, since it still goes when its client
     * leaves).
     */
    virtual bool newHttpConnection(HttpRequest* request) = 0;

    /** The server that takes WebSocket upgrades on this port; asked anew at every upgrade. */
    virtual QWebSocketServer* webSocketServer() const { return nullptr; }

    /**
     * Asked for each WebSocket upgrade request before any handshake byte is written; the base
     * accepts every one. To refuse, answer through @a request (for example write(403, ...))
     * and return false; a refused request without an answer is closed.
     */
    virtual bool acceptWebSocket(HttpRequest* request);

    /** Makes the factory of every Logger of this server and its requests. Never null. */
    virtual LoggerFactory* createLoggerFactory();

    /** The server's LoggerFactory, made by createLoggerFactory() on first use. */
    LoggerFactory* getLoggerFactory();

    /** The settings in force; changes apply to connections accepted afterwards. */
    const ServerSettings& settings() const;
    /**
     * Replaces the settings; connections accepted afterwards take them, as does the log level
     * of the factory at once and, while listening, the TLS configuration.
     */
    void setSettings(const ServerSettings& settings);

    /**
     * Starts listening; returns what QTcpServer::listen() returns. Ports above 32767 are
     * passed as the negative number with the same bits, e.g. qint16(40000); the overload that
     * takes the address first takes any port as it is.
     */
    bool listen(qint16 port, const QHostAddress& host = QHostAddress::Any);
    /** Starts listening on @a host and @a port (0 picks a free port, see serverPort()). */
    bool listen(const QHostAddress& host, quint16 port);

    /** Whether the server listens. */
    bool isListening() const;
    /** The port actually bound, also after listening on port 0; 0 while not listening. */
    quint16 serverPort() const;
    /** The address listened on; null while not listening. */
    QHostAddress serverAddress() const;
    /**
     * Stops accepting connections. Requests already accepted carry on; listen() may be called
     * again.
     */
    void close();
    /**
     * Stops gracefully: stops accepting, closes idle kept-alive connections, lets running
     * exchanges finish for up to @a graceMsec, then ends what is left; signalStopped() tells
     * when no connection is left.
     */
    void stop(int graceMsec);
    /** Ends every connection at once; signalStopped() follows. */
    void abortConnections();
    /** Connections currently served (upgraded WebSockets not counted). */
    int connectionCount() const;

Q_SIGNALS:
    /** After stop() or abortConnections(): the last connection has ended. */
    void signalStopped();

private:
    std::unique_ptr<internal::ServerCore> d;
};

} // namespace vesk

#endif // VESK_ABSTRACTSERVER_H
