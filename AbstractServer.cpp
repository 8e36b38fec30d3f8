// SPDX-License-Identifier: MIT
#include <vesk/AbstractServer.h>

#include <vesk/HttpRequest.h>
#include <vesk/Logger.h>

#include "internal/Connection.h"
#include "internal/ConnectionCaps.h"
#include "internal/HttpDate.h"
#include "internal/Listener.h"
#include "internal/OutgoingQueue.h"
#include "internal/ServerCore.h"
#include "internal/Trace.h"
#include "internal/Upgrade.h"

#include <QTcpSocket>
#include <QTimer>
#include <QWebSocketServer>

namespace vesk {

namespace internal {

    // The settings added after the first releases, behind ServerSettings' private pointer.
    struct ServerSettingsPrivate : QSharedData
    {
        bool retireAnswered = false;
    };

    namespace {

        // What a connection reads ahead of the request it parses. Beyond it the kernel holds
        // the client's bytes and TCP slows the client down, where an unbounded buffer would
        // take whatever a client sends while its connection reads nothing.
        constexpr qint64 readAheadBytes = 64 * 1024;

    } // namespace

    ServerCore::ServerCore(AbstractServer* server)
        : q(server),
          listener(new Listener(server)),
          outgoing(new OutgoingQueue(server)),
          caps(new ConnectionCaps(server, [this]() { checkStopped(); })),
          date(new HttpDate(server)),
          settings(std::make_shared<const ServerSettings>())
    {
        listener->core = this;
    }

    void ServerCore::acceptPending()
    {
        VESK_DEBUG(logger, QStringLiteral("newConnection"));
        while (QTcpSocket* cli = listener->nextPendingConnection()) {
            VESK_DEBUG(logger, QStringLiteral("nextPendingConnection"));
            caps->countAccepted(cli);
            // Responses on a kept connection follow each other, pipelined ones without a
            // request in between to carry the acknowledgement: Nagle's algorithm would hold
            // each one until the client's delayed ACK.
            if (settings->keepAlive)
                cli->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            cli->setReadBufferSize(readAheadBytes);
            if (!caps->refuseOverCap(cli, *settings, date, logger))
                new Connection(cli, this);
        }
    }

    void ServerCore::handOverUpgrade(QTcpSocket* sock)
    {
        VESK_DEBUG(logger, QStringLiteral("signalUpgrade"));
        // No longer a connection this server serves, it still holds a place under the caps
        // until it closes.
        caps->countUpgraded(sock);
        Upgrade::handOver(sock, q->webSocketServer(), settings->maxWebSocketUnsentBytes, logger);
    }

    void ServerCore::checkStopped()
    {
        if (!stopping || caps->served() > 0)
            return;
        stopping = false;
        Q_EMIT q->signalStopped();
    }

} // namespace internal

// --- ServerSettings ---

namespace internal {

    ServerSettingsExtension::ServerSettingsExtension() noexcept = default;
    ServerSettingsExtension::ServerSettingsExtension(const ServerSettingsExtension& other) =
            default;
    ServerSettingsExtension::ServerSettingsExtension(ServerSettingsExtension&& other) noexcept =
            default;
    ServerSettingsExtension&
    ServerSettingsExtension::operator=(const ServerSettingsExtension& other) = default;
    ServerSettingsExtension&
    ServerSettingsExtension::operator=(ServerSettingsExtension&& other) noexcept = default;
    ServerSettingsExtension::~ServerSettingsExtension() = default;

} // namespace internal

bool ServerSettings::retireAnswered() const
{
    return d.d && d.d->retireAnswered;
}

void ServerSettings::setRetireAnswered(bool on)
{
    if (!d.d)
        d.d = new internal::ServerSettingsPrivate;
    d.d->retireAnswered = on;
}

// --- AbstractServer ---

AbstractServer::AbstractServer(QObject* parent)
    : QObject(parent), d(std::make_unique<internal::ServerCore>(this))
{ }

// The children go after this body, in the order they were made: the listener with its sockets
// and their connections first, then the requests, which find no connection left to touch. The
// count goes first: it would report to this object's private side, gone by then.
AbstractServer::~AbstractServer()
{
    delete d->caps;
}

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
    if (!d->loggerFactory)
        d->loggerFactory = createLoggerFactory();
    return d->loggerFactory;
}

const ServerSettings& AbstractServer::settings() const
{
    return *d->settings;
}

void AbstractServer::setSettings(const ServerSettings& settings)
{
    d->settings = std::make_shared<const ServerSettings>(settings);
    if (d->loggerFactory)
        d->loggerFactory->setLevel(settings.logLevel);
    if (d->logger)
        d->listener->setTls(settings.tls, d->logger);
}

bool AbstractServer::listen(qint16 port, const QHostAddress& host)
{
    return listen(host, static_cast<quint16>(port));
}

bool AbstractServer::listen(const QHostAddress& host, quint16 port)
{
    // A factory made earlier by getLoggerFactory() is replaced, not deleted: it stays a child.
    d->loggerFactory = createLoggerFactory();
    d->loggerFactory->setLevel(d->settings->logLevel);
    d->logger = d->loggerFactory->createLogger(this);
    d->listener->setTls(d->settings->tls, d->logger);
    VESK_DEBUG(d->logger, QStringLiteral("listen"));
    internal::ServerCore* core = d.get();
    connect(d->listener, &QTcpServer::newConnection, this, [core]() { core->acceptPending(); });
    return d->listener->start(host, port, d->logger);
}

bool AbstractServer::isListening() const
{
    return d->listener->isListening();
}

quint16 AbstractServer::serverPort() const
{
    return d->listener->serverPort();
}

QHostAddress AbstractServer::serverAddress() const
{
    return d->listener->serverAddress();
}

void AbstractServer::close()
{
    if (d->logger)
        VESK_DEBUG(d->logger, QStringLiteral("close"));
    d->listener->close();
}

void AbstractServer::stop(int graceMsec)
{
    if (d->logger)
        VESK_DEBUG(d->logger, QStringLiteral("stop"));
    d->stopping = true;
    d->listener->close();
    // Connections between two requests have nothing left to finish.
    const auto connections = d->listener->findChildren<internal::Connection*>();
    for (internal::Connection* connection : connections)
        connection->stopIfIdle();
    QTimer::singleShot(graceMsec, this, &AbstractServer::abortConnections);
    d->checkStopped();
}

void AbstractServer::abortConnections()
{
    d->stopping = true;
    d->listener->close();
    const auto sockets = d->listener->findChildren<QTcpSocket*>();
    for (QTcpSocket* socket : sockets)
        socket->abort();
    d->checkStopped();
}

int AbstractServer::connectionCount() const
{
    return d->caps->served();
}

} // namespace vesk
