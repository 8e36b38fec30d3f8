// SPDX-License-Identifier: MIT
#include "internal/Listener.h"

#include <vesk/Logger.h>

#include "internal/Trace.h"

#include <QEvent>
#include <QSocketNotifier>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>

#include <cerrno>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vesk::internal {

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

Listener::Listener(QObject* parent) : QTcpServer(parent) { }

bool Listener::start(const QHostAddress& host, quint16 port, Logger* logger)
{
    // QTcpServer stops accepting when accept() fails (no descriptors left, for example) and
    // never starts again by itself; the pending connection stays in the backlog. Retry a
    // little later instead of giving up or spinning on the listening socket.
    connect(this, &QTcpServer::acceptError, this,
            [this, logger](QAbstractSocket::SocketError error) {
                VESK_WARNING(logger,
                             QStringLiteral("accept failed (%1): %2, retrying")
                                     .arg(QString::number(int(error)), errorString()));
                QTimer::singleShot(acceptRetryMsec, this, &QTcpServer::resumeAccepting);
            });
    const bool listening = listen(host, port);
    if (listening) {
        const auto notifiers = findChildren<QSocketNotifier*>();
        for (QSocketNotifier* notifier : notifiers) {
            if (notifier->type() == QSocketNotifier::Read
                && notifier->socket() == socketDescriptor())
                notifier->installEventFilter(new AcceptGuard(this, logger));
        }
    }
    return listening;
}

void Listener::setTls(const std::optional<QSslConfiguration>& configuration, Logger* logger)
{
    mTls.reset();
    if (configuration && !configuration->localCertificate().isNull()
        && !configuration->privateKey().isNull())
        mTls = configuration;
    mLogger = logger;
}

void Listener::incomingConnection(qintptr descriptor)
{
    if (!mTls) {
        QTcpServer::incomingConnection(descriptor);
        return;
    }
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setSslConfiguration(*mTls);
    // Plain HTTP, garbage or an untrusting client all end the handshake: said once, then the
    // connection goes, and with it the request that waited for its head.
    const auto fail = [this, socket](const QString& why) {
        if (socket->property("vesk.tlsFailed").toBool() || socket->isEncrypted())
            return;
        socket->setProperty("vesk.tlsFailed", true);
        if (mLogger) {
            VESK_WARNING(mLogger,
                         QStringLiteral("tls handshake failed: %1 (from %2)")
                                 .arg(why, socket->peerAddress().toString()));
        }
        socket->abort();
    };
    connect(socket, &QSslSocket::sslErrors, socket, [fail](const QList<QSslError>& errors) {
        fail(errors.isEmpty() ? QStringLiteral("ssl error") : errors.first().errorString());
    });
    connect(socket, &QAbstractSocket::errorOccurred, socket,
            [this, fail, socket](QAbstractSocket::SocketError error) {
                if (!socket->isEncrypted()) {
                    fail(socket->errorString());
                    return;
                }
                // After the handshake a peer that closes is no fault; a broken record or a
                // refused renegotiation ends the connection and is said once.
                if (error == QAbstractSocket::RemoteHostClosedError
                    || socket->property("vesk.tlsFailed").toBool())
                    return;
                socket->setProperty("vesk.tlsFailed", true);
                if (mLogger) {
                    VESK_WARNING(
                            mLogger,
                            QStringLiteral("tls connection failed: %1 (from %2)")
                                    .arg(socket->errorString(), socket->peerAddress().toString()));
                }
                socket->abort();
            });
    socket->startServerEncryption();
    addPendingConnection(socket);
}

} // namespace vesk::internal
