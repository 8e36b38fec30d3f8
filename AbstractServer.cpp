// SPDX-License-Identifier: MIT
#include <vesk/AbstractServer.h>

#include <vesk/HttpRequest.h>
#include <vesk/Logger.h>

#include "internal/Trace.h"

#include <QEvent>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocketServer>

#include <cerrno>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vesk {

namespace {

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
    : QObject(parent), mSvr(new QTcpServer(this)), mLoggerFactory(nullptr), mLogger(nullptr)
{ }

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
        serve(cli);
    }
}

HttpRequest* AbstractServer::serve(QTcpSocket* cli)
{
    auto* req = new HttpRequest(cli, this);
    connect(req, &HttpRequest::signalUpgrade, this, [this](QTcpSocket* sock) {
        VESK_DEBUG(mLogger, QStringLiteral("signalUpgrade"));
        QWebSocketServer* wsSvr = webSocketServer();
        if (!wsSvr) {
            VESK_DEBUG(mLogger,
                       QStringLiteral("no websocket server available for websocket upgrade"));
            sock->close();
            sock->deleteLater();
            return;
        }
        wsSvr->handleConnection(sock);
        // The handshake is already buffered; no new notification would announce it.
        Q_EMIT sock->readyRead();
    });
    connect(req, &HttpRequest::signalReady, this, [this, req]() {
        VESK_DEBUG(mLogger, QStringLiteral("signalReady"));
        newHttpConnection(req);
    });
    return req;
}

} // namespace vesk
