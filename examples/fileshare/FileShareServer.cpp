// SPDX-License-Identifier: MIT
#include "FileShareServer.h"

#include "Exchange.h"

#include <vesk/HttpRequest.h>
#include <vesk/Logger.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <utility>

namespace {

// What a listener may send in one frame or message; pages send nothing.
constexpr quint64 maxIncomingMessage = 4096;
// What may wait for one listener that does not read: far more than a burst of changes, far
// less than memory.
constexpr qint64 maxQueuedForListener = 1024 * 1024;
// Changes within this time make one message: a folder dropped on a page is a burst of uploads,
// and every message makes every page fetch the listing again.
constexpr int feedCoalesceMsec = 100;

// The folder of a relative path and the name in it: "a/b/c" is "a/b" and "c".
QJsonObject place(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return QJsonObject{ { QStringLiteral("folder"), slash < 0 ? QString() : path.left(slash) },
                        { QStringLiteral("name"), path.mid(slash + 1) } };
}

DavLocks::Limits lockLimits(const FileShareOptions& options)
{
    DavLocks::Limits limits;
    limits.maxTimeoutSecs = options.maxLockTimeoutSec;
    return limits;
}

// Past this many folders a refresh names none, and every page fetches its listing again.
constexpr qsizetype maxRefreshFolders = 32;

// What waits to go out on a listener's connection: under TLS most of it is already encrypted,
// which the socket counts apart.
qint64 queuedOn(const QAbstractSocket* transport)
{
    const auto* tls = qobject_cast<const QSslSocket*>(transport);
    return transport->bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
}

} // namespace

FileShareServer::FileShareServer(const FileStore& store, const FileShareOptions& options,
                                 QObject* parent)
    : vesk::AbstractServer(parent),
      mStore(store),
      mOptions(options),
      mAccess(options.credentials, options.hosts, options.loopbackHosts,
              !options.tls.privateKey().isNull()),
      mWebSockets(new QWebSocketServer(QStringLiteral("fileshare"), QWebSocketServer::NonSecureMode,
                                       this)),
      mFeedTimer(new QTimer(this)),
      mPendingCount(0),
      mStopping(false),
      mLocks(lockLimits(options)),
      mUploads(new ResumableUploads(mStore, &mOptions, this))
{
    vesk::ServerSettings settings;
    // Error statuses reach people too, in the browser's network panel and in curl -i.
    settings.reasonPhrases = true;
    // The library checks the threshold before it formats a line: a server without --verbose
    // pays nothing for the trace it does not write.
    if (!options.verbose)
        settings.logLevel = vesk::LogLevel::Warning;
    // Browsers and scripts send request after request (the page, the listing after every
    // change, one per file); on a kept connection each one skips a new handshake. A browser
    // keeps its connections for minutes, so an idle one may wait as long as a stalled one.
    settings.keepAlive = true;
    settings.keepAliveIdleMsec = 60 * 1000;
    // Files move at the speed of the network rather than a chunk per millisecond; memory
    // stays at about two chunks per transfer either way.
    settings.pacedStreams = true;
    // A client that connects and sends nothing, or stops halfway, holds a connection and a
    // file; these bound how long. A slow transfer that still moves is never cut.
    settings.errorStatuses = true;
    settings.headTimeoutMsec = 10 * 1000;
    settings.stallTimeoutMsec = options.stallTimeoutSec * 1000;
    settings.maxConnections = options.maxConnections;
    settings.maxConnectionsPerAddress = options.maxConnectionsPerAddress;
    // A body above the limit is refused from its Content-Length alone, and every request with a
    // body reaches the Exchange at its head: a refused upload gets its answer without a
    // 100 Continue, before the client sends a byte of it.
    settings.maxBodyBytes = options.maxUpload;
    settings.handOverAtHead = true;
    // The library encrypts the port itself: the WebSocket server below sees decrypted
    // upgrades and stays in NonSecureMode.
    settings.tls = options.tls;
    setSettings(settings);
    connect(mWebSockets, &QWebSocketServer::newConnection, this,
            &FileShareServer::slotNewWebSocket);
    mFeedTimer->setSingleShot(true);
    mFeedTimer->setInterval(feedCoalesceMsec);
    connect(mFeedTimer, &QTimer::timeout, this, &FileShareServer::sendChanges);
    // Pages show locked files as such: a lock taken or ended is a change of its folder.
    connect(&mLocks, &DavLocks::signalChanged, this, [this](const QString& path, bool locked) {
        broadcast(locked ? QStringLiteral("locked") : QStringLiteral("unlocked"), path, QString());
    });
}

bool FileShareServer::newHttpConnection(vesk::HttpRequest* request)
{
    if (refuseThrottledLogin(request))
        return true;
    // A child of the request: it dies with it, whether it ended the request or the client did.
    auto* exchange = new Exchange(request, &mStore, &mOptions, &mAccess);
    exchange->setArchives(&mArchives);
    exchange->setLocks(&mLocks);
    exchange->setUploads(mUploads);
    connect(exchange, &Exchange::signalFilesChanged, this, &FileShareServer::broadcast);
    connect(exchange, &Exchange::signalFilesChanged, &mArchives, &ArchiveCache::slotFilesChanged);
    connect(exchange, &Exchange::signalFilesChanged, &mLocks, &DavLocks::slotFilesChanged);
    exchange->start();
    return true;
}

// A client over its budget of wrong logins gets 429 for every login it sends, right or wrong,
// without a line in the log each: the throttle writes one per burst, and a guessing script
// makes thousands of requests a second.
bool FileShareServer::refuseThrottledLogin(vesk::HttpRequest* request)
{
    const int wait = mAccess.loginRetryAfter(*request);
    if (!wait)
        return false;
    const QByteArray body("too many failed logins, try again later\n");
    const QString type = QStringLiteral("text/plain; charset=utf-8");
    request->addHeader(QStringLiteral("Retry-After"), QString::number(wait));
    if (request->method() == HTTP_HEAD)
        request->writeHead(429, type, body.size());
    else
        request->write(429, body, type);
    request->deleteLater();
    return true;
}

// Every upgrade on the port comes here before a byte of the handshake goes out; only /ws is
// the change feed, and only for a client with the login. The request closes the connection
// after a refusal.
bool FileShareServer::acceptWebSocket(vesk::HttpRequest* request)
{
    const QString target = vesk::Logger::escape(request->url().path());
    // The line names what decided, escaped: Host and Origin come from the client.
    const auto refuse = [request, &target](int status, const char* body, const QString& why) {
        request->write(status, QByteArray(body), QStringLiteral("text/plain; charset=utf-8"));
        qInfo().noquote() << QStringLiteral("fileshare: GET %1 %2 (websocket refused)%3")
                                     .arg(target, QString::number(status), why);
        return false;
    };
    const auto quoted = [request](const char* name) {
        return QStringLiteral(" %1 \"%2\"")
                .arg(QLatin1String(name),
                     vesk::Logger::escape(request->requestHeader(QLatin1String(name))));
    };
    switch (mAccess.checkHost(*request)) {
    case Access::HostCheck::Malformed:
        return refuse(400, "bad Host, or more than one\n", QString());
    case Access::HostCheck::Foreign:
        return refuse(421, "not a host of this share\n", quoted("Host"));
    case Access::HostCheck::Own:
        break;
    }
    if (const int wait = mAccess.loginRetryAfter(*request)) {
        request->addHeader(QStringLiteral("Retry-After"), QString::number(wait));
        request->write(429, QByteArray("too many failed logins, try again later\n"),
                       QStringLiteral("text/plain; charset=utf-8"));
        return false;
    }
    if (!mAccess.allows(*request)) {
        Access::askForLogin(request);
        return refuse(401, "login required\n", QString());
    }
    if (request->url().path() != QLatin1String("/ws"))
        return refuse(404, "no WebSocket here\n", QString());
    // Browsers let any page open a WebSocket anywhere and send their Origin along: only this
    // share's own page may hear about its files.
    if (!mAccess.allowsOrigin(*request))
        return refuse(403, "not a page of this share\n", quoted("Origin"));
    // The connection itself comes with the upgrade, before the WebSocket that wraps it.
    connect(request, &vesk::HttpRequest::signalUpgrade, this, &FileShareServer::slotUpgraded);
    return true;
}

void FileShareServer::shutDown(int graceMsec)
{
    if (std::exchange(mStopping, true)) {
        abortConnections();
        return;
    }
    // Upgraded sockets are no longer the library's connections: close them here, so that the
    // pages know the share went away rather than lost their network.
    for (QWebSocket* socket : qAsConst(mListeners))
        socket->close(QWebSocketProtocol::CloseCodeGoingAway);
    stop(graceMsec);
}

// Every ping is answered with a pong, so a client that sends and never reads grows its queue by
// itself, without a change to tell. Its connection is watched from the start: connected before
// the WebSocket's own handler, the check on each read sees the answers to the reads before.
void FileShareServer::slotUpgraded(QTcpSocket* transport)
{
    mTransports.removeAll(nullptr);
    mTransports.append(transport);
    connect(transport, &QIODevice::readyRead, this,
            [this, transport]() { dropIfBacklogged(transport); });
}

void FileShareServer::slotNewWebSocket()
{
    while (QWebSocket* socket = mWebSockets->nextPendingConnection()) {
        qInfo("fileshare: GET /ws 101 (websocket, %d listening)", int(mListeners.size() + 1));
        // nextPendingConnection() hands the socket over without a parent.
        socket->setParent(this);
        // Pages only listen on the feed: what they send is dropped, and a large frame is
        // refused (close code 1009) before Qt buffers it whole. Set before the event loop
        // reads the first frame.
        socket->setMaxAllowedIncomingFrameSize(maxIncomingMessage);
        socket->setMaxAllowedIncomingMessageSize(maxIncomingMessage);
        mListeners.append(socket);
        connect(socket, &QWebSocket::disconnected, this, [this, socket]() {
            mListeners.removeOne(socket);
            socket->deleteLater();
        });
    }
}

// A listener that leaves more than its bound unread is cut off: a page that stopped reading
// would otherwise hold the server's memory for as long as it stays connected. Its WebSocket
// sees the connection end and leaves the list.
bool FileShareServer::dropIfBacklogged(QAbstractSocket* transport)
{
    const qint64 queued = queuedOn(transport);
    if (queued <= maxQueuedForListener)
        return false;
    qInfo("fileshare: /ws listener dropped, %lld bytes unread", static_cast<long long>(queued));
    mTransports.removeAll(transport);
    transport->abort();
    return true;
}

// The first change of a burst starts the timer; those that follow until it fires join it.
void FileShareServer::broadcast(const QString& change, const QString& path, const QString& to)
{
    mPendingChange = change;
    mPendingPath = path;
    mPendingTo = to;
    for (const QString& changed : { path, to }) {
        const QString folder = place(changed).value(QStringLiteral("folder")).toString();
        if (!changed.isEmpty() && !mPendingFolders.contains(folder))
            mPendingFolders.append(folder);
    }
    ++mPendingCount;
    if (!mFeedTimer->isActive())
        mFeedTimer->start();
}

// One change is told as it is, with its folder; several become "refresh" with the folders
// they touched, and pages that show one of them (or one of the folders in it) fetch the
// listing again.
void FileShareServer::sendChanges()
{
    QJsonObject json;
    if (mPendingCount == 1) {
        json = place(mPendingPath);
        json.insert(QStringLiteral("change"), mPendingChange);
        if (!mPendingTo.isEmpty())
            json.insert(QStringLiteral("to"), mPendingTo);
    } else {
        json = QJsonObject{ { QStringLiteral("change"), QStringLiteral("refresh") },
                            { QStringLiteral("count"), mPendingCount } };
        if (mPendingFolders.size() <= maxRefreshFolders)
            json.insert(QStringLiteral("folders"), QJsonArray::fromStringList(mPendingFolders));
    }
    mPendingFolders.clear();
    mPendingCount = 0;
    const QString message = QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact));
    // Copies: a connection that ends takes its listener out of the list.
    mTransports.removeAll(nullptr);
    const QList<QPointer<QAbstractSocket>> transports = mTransports;
    for (const QPointer<QAbstractSocket>& transport : transports) {
        if (transport)
            dropIfBacklogged(transport);
    }
    const QList<QWebSocket*> listeners = mListeners;
    for (QWebSocket* socket : listeners) {
        if (socket->state() == QAbstractSocket::ConnectedState)
            socket->sendTextMessage(message);
    }
}
