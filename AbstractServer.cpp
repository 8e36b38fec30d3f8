// SPDX-License-Identifier: MIT
#include <vesk/AbstractServer.h>

#include <vesk/HttpRequest.h>
#include <vesk/Logger.h>

#include "internal/GracefulClose.h"
#include "internal/HttpDate.h"
#include "internal/Limits.h"
#include "internal/ListeningServer.h"
#include "internal/Outgoing.h"
#include "internal/Trace.h"
#include "internal/UpgradedSocket.h"

#include <QEvent>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocketServer>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vesk {

namespace {

    // Whether a connection limit is set, and connections are counted by address.
    bool limitsConnections(const ServerSettings& settings)
    {
        return settings.maxConnections > 0 || settings.maxConnectionsPerAddress > 0;
    }

    // What a connection reads ahead of the request it parses. Beyond it the kernel holds the
    // client's bytes and TCP slows the client down, where an unbounded buffer would take
    // whatever a client sends while its connection reads nothing.
    constexpr qint64 readAheadBytes = 64 * 1024;

    // How long accepting pauses after accept() failed for lack of resources (descriptors, memory).
    constexpr int acceptRetryMsec = 100;

    // When the process has no descriptor left, Qt 6.4 takes the failed accept() for a temporary
    // error: it neither pauses nor emits acceptError, and the still readable listening socket
    // makes the event loop spin at full CPU. Watching the listening socket's notifier, this
    // checks before each accept that a descriptor is free, and otherwise pauses accepting for a
    // while; the client waits in the backlog meanwhile.
    class AcceptGuard : public QObject
    {
    public:
        AcceptGuard(QTcpServer* server, Logger* logger)
            : QObject(server), mServer(server), mLogger(logger)
        { }

        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (event->type() != QEvent::SockAct || descriptorAvailable())
                return QObject::eventFilter(watched, event);
            VESK_WARNING(mLogger,
                         QStringLiteral("accept failed: no file descriptor left, retrying"));
            mServer->pauseAccepting();
            QTimer::singleShot(acceptRetryMsec, mServer, &QTcpServer::resumeAccepting);
            return true;
        }

    private:
        bool descriptorAvailable() const
        {
#ifdef Q_OS_UNIX
            const int probe = ::fcntl(int(mServer->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
            if (probe < 0)
                return errno != EMFILE && errno != ENFILE;
            ::close(probe);
#endif
            return true;
        }

        QTcpServer* mServer;
        Logger* mLogger;
    };

} // namespace

AbstractServer::AbstractServer(QObject* parent)
    : QObject(parent),
      mSvr(new internal::ListeningServer(this)),
      mOutgoing(new internal::OutgoingBatch(this)),
      mLoggerFactory(nullptr),
      mLogger(nullptr),
      mConnections(0),
      mStopping(false),
      mUpgraded(0),
      mRefusingTotal(0),
      mDate(new internal::HttpDate(this))
{ }

bool AbstractServer::acceptWebSocket(HttpRequest*)
{
    return true;
}

LoggerFactory* AbstractServer::createLoggerFactory()
{
    return new LoggerFactory(this);
}

LoggerFactory* AbstractServer::getLoggerFactory()
{
    if (!mLoggerFactory)
        mLoggerFactory = createLoggerFactory();
    return mLoggerFactory;
}

const ServerSettings& AbstractServer::settings() const
{
    return mSettings;
}

void AbstractServer::setSettings(const ServerSettings& settings)
{
    mSettings = settings;
    if (mLoggerFactory)
        mLoggerFactory->setLevel(mSettings.logLevel);
    if (mLogger)
        static_cast<internal::ListeningServer*>(mSvr)->setTls(mSettings.tls, mLogger);
}

bool AbstractServer::listen(qint16 port, const QHostAddress& host)
{
    return listen(host, static_cast<quint16>(port));
}

bool AbstractServer::listen(const QHostAddress& host, quint16 port)
{
    // A factory made earlier by getLoggerFactory() is replaced, not deleted: it stays a child.
    mLoggerFactory = createLoggerFactory();
    mLoggerFactory->setLevel(mSettings.logLevel);
    mLogger = mLoggerFactory->createLogger(this);
    static_cast<internal::ListeningServer*>(mSvr)->setTls(mSettings.tls, mLogger);
    VESK_DEBUG(mLogger, QStringLiteral("listen"));
    connect(mSvr, &QTcpServer::newConnection, this, &AbstractServer::slotNewConnection);
    // QTcpServer stops accepting when accept() fails (no descriptors left, for example) and
    // never starts again by itself; the pending connection stays in the backlog. Retry a
    // little later instead of giving up or spinning on the listening socket.
    connect(mSvr, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError error) {
        VESK_WARNING(mLogger,
                     QStringLiteral("accept failed (%1): %2, retrying")
                             .arg(QString::number(int(error)), mSvr->errorString()));
        QTimer::singleShot(acceptRetryMsec, mSvr, &QTcpServer::resumeAccepting);
    });
    const bool listening = mSvr->listen(host, port);
    if (listening) {
        const auto notifiers = mSvr->findChildren<QSocketNotifier*>();
        for (QSocketNotifier* notifier : notifiers) {
            if (notifier->type() == QSocketNotifier::Read
                && notifier->socket() == mSvr->socketDescriptor())
                notifier->installEventFilter(new AcceptGuard(mSvr, mLogger));
        }
    }
    return listening;
}

bool AbstractServer::isListening() const
{
    return mSvr->isListening();
}

quint16 AbstractServer::serverPort() const
{
    return mSvr->serverPort();
}

QHostAddress AbstractServer::serverAddress() const
{
    return mSvr->serverAddress();
}

void AbstractServer::close()
{
    if (mLogger)
        VESK_DEBUG(mLogger, QStringLiteral("close"));
    mSvr->close();
}

void AbstractServer::slotNewConnection()
{
    VESK_DEBUG(mLogger, QStringLiteral("newConnection"));
    while (QTcpSocket* cli = mSvr->nextPendingConnection()) {
        VESK_DEBUG(mLogger, QStringLiteral("nextPendingConnection"));
        countConnection(cli);
        // Responses on a kept connection follow each other, pipelined ones without a request
        // in between to carry the acknowledgement: Nagle's algorithm would hold each one until
        // the client's delayed ACK.
        if (mSettings.keepAlive)
            cli->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        cli->setReadBufferSize(readAheadBytes);
        if (!refuseOverCap(cli))
            serve(cli);
    }
}

// Every accepted socket counts until it is destroyed, or handed to the WebSocket server. By
// address only while a connection limit is set: the refusal names that count.
void AbstractServer::countConnection(QTcpSocket* cli)
{
    ++mConnections;
    std::optional<QHostAddress> address;
    if (limitsConnections(mSettings)) {
        address = cli->peerAddress();
        ++mPerAddress[*address];
    }
    connect(cli, &QObject::destroyed, this, [this, address]() {
        --mConnections;
        if (address)
            uncountAddress(*address);
        checkStopped();
    });
}

void AbstractServer::uncountAddress(const QHostAddress& address)
{
    const auto it = mPerAddress.find(address);
    if (it != mPerAddress.end() && --it.value() <= 0)
        mPerAddress.erase(it);
}

// An upgraded socket keeps its descriptor, and its count, until it closes.
void AbstractServer::countUpgraded(QTcpSocket* sock)
{
    ++mUpgraded;
    std::optional<QHostAddress> address;
    if (limitsConnections(mSettings))
        address = sock->peerAddress();
    auto released = std::make_shared<bool>(false);
    const auto release = [this, address, released]() {
        if (std::exchange(*released, true))
            return;
        --mUpgraded;
        if (address)
            uncountAddress(*address);
    };
    connect(sock, &QAbstractSocket::disconnected, this, release);
    connect(sock, &QObject::destroyed, this, release);
}

bool AbstractServer::refuseOverCap(QTcpSocket* cli)
{
    if (!limitsConnections(mSettings))
        return false;
    const QHostAddress peer = cli->peerAddress();
    const int fromAddress = mPerAddress.value(peer);
    const int open = mConnections + mUpgraded;
    const bool total = mSettings.maxConnections > 0 && open > mSettings.maxConnections;
    const bool perAddress = mSettings.maxConnectionsPerAddress > 0
            && fromAddress > mSettings.maxConnectionsPerAddress;
    if (!total && !perAddress)
        return false;
    // A refused connection takes no place of those served: a client that keeps its refused
    // connections open must not lock others out.
    disconnect(cli, &QObject::destroyed, this, nullptr);
    --mConnections;
    uncountAddress(peer);
    if (mRefusing.value(peer) >= internal::briefClosesPerAddress
        || mRefusingTotal >= internal::briefClosesTotal) {
        VESK_DEBUG(mLogger,
                   QStringLiteral("connection refused without answer: %1 refusals from %2 "
                                  "still closing")
                           .arg(QString::number(mRefusing.value(peer)), peer.toString()));
        cli->abort();
        cli->deleteLater();
        return true;
    }
    VESK_WARNING(
            mLogger,
            QStringLiteral("connection refused: %1 connections, %2 from %3")
                    .arg(QString::number(open), QString::number(fromAddress), peer.toString()));
    // The head is never read: the answer goes out at once.
    if (mSettings.errorStatuses)
        cli->write(internal::errorResponse(total ? 503 : 429,
                                           mSettings.dateHeader ? mDate->now() : QString()));
    closeRefused(cli);
    return true;
}

void AbstractServer::closeRefused(QTcpSocket* cli)
{
    const QHostAddress peer = cli->peerAddress();
    ++mRefusing[peer];
    ++mRefusingTotal;
    connect(cli, &QObject::destroyed, this, [this, peer]() {
        --mRefusingTotal;
        const auto it = mRefusing.find(peer);
        if (it != mRefusing.end() && --it.value() <= 0)
            mRefusing.erase(it);
    });
    internal::GracefulClose::startBrief(cli);
}

void AbstractServer::stop(int graceMsec)
{
    if (mLogger)
        VESK_DEBUG(mLogger, QStringLiteral("stop"));
    mStopping = true;
    mSvr->close();
    // Connections between two requests have nothing left to finish.
    const auto requests = findChildren<HttpRequest*>(QString(), Qt::FindDirectChildrenOnly);
    for (HttpRequest* req : requests) {
        if ((req->mIdleTimer.isActive() || req->mOutputWait) && req->mCli) {
            req->flushQueued();
            req->mCli->close();
        }
    }
    QTimer::singleShot(graceMsec, this, &AbstractServer::abortConnections);
    checkStopped();
}

void AbstractServer::abortConnections()
{
    mStopping = true;
    mSvr->close();
    const auto sockets = mSvr->findChildren<QTcpSocket*>();
    for (QTcpSocket* socket : sockets)
        socket->abort();
    checkStopped();
}

int AbstractServer::connectionCount() const
{
    return mConnections;
}

void AbstractServer::checkStopped()
{
    if (!mStopping || mConnections > 0)
        return;
    mStopping = false;
    Q_EMIT signalStopped();
}

// A request reports its head here before it emits signalReady() or signalUpgrade(), as a
// receiver connected first would see it; a connection for each of them would cost two
// connections made and removed with every request.
HttpRequest* AbstractServer::serve(QTcpSocket* cli)
{
    return new HttpRequest(cli, this);
}

void AbstractServer::requestReady(HttpRequest* req)
{
    VESK_DEBUG(mLogger, QStringLiteral("signalReady"));
    newHttpConnection(req);
}

void AbstractServer::requestUpgrade(QTcpSocket* sock)
{
    VESK_DEBUG(mLogger, QStringLiteral("signalUpgrade"));
    // The WebSocket side owns it now: no longer a connection this server serves, it still
    // holds a place under the caps until it closes.
    if (disconnect(sock, &QObject::destroyed, this, nullptr)) {
        --mConnections;
        countUpgraded(sock);
        checkStopped();
    }
    QWebSocketServer* wsSvr = webSocketServer();
    if (!wsSvr) {
        VESK_DEBUG(mLogger, QStringLiteral("no websocket server available for websocket upgrade"));
        sock->close();
        sock->deleteLater();
        return;
    }
    // The WebSocket side reads as it likes.
    sock->setReadBufferSize(0);
    wsSvr->handleConnection(sock);
    // The handshake is already buffered; no new notification would announce it.
    Q_EMIT sock->readyRead();
    internal::UpgradedSocket::watch(sock, mSettings.maxWebSocketUnsentBytes, mLogger);
}

} // namespace vesk
