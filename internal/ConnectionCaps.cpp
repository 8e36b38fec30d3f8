// SPDX-License-Identifier: MIT
#include "internal/ConnectionCaps.h"

#include <vesk/AbstractServer.h>
#include <vesk/Logger.h>

#include "internal/GracefulClose.h"
#include "internal/HttpDate.h"
#include "internal/Status.h"
#include "internal/Trace.h"

#include <QTcpSocket>

#include <memory>
#include <utility>

namespace vesk::internal {

// Keeps a count of open sockets, in total and for each peer address, and turns away a new one that
// exceeds a cap. countAccepted must run first for a socket, because refuseOverCap and
// countUpgraded both begin by taking back what it added. A handler on the socket's destroyed
// signal gives its place back; when the socket is refused or upgraded, that handler is
// disconnected and another takes over. Served and upgraded sockets share the per-address table,
// while refused ones have their own.
ConnectionCaps::ConnectionCaps(QObject* parent, std::function<void()> released)
    : QObject(parent),
      mReleased(std::move(released)),
      mConnections(0),
      mUpgraded(0),
      mRefusingTotal(0)
{ }

void ConnectionCaps::countAccepted(QTcpSocket* socket)
{
    ++mConnections;
    // Copied now for the handler: when destroyed is emitted, the QTcpSocket part is already gone
    // and can't be asked.
    const QHostAddress address = socket->peerAddress();
    ++mPerAddress[address];
    connect(socket, &QObject::destroyed, this, [this, address]() {
        --mConnections;
        uncountAddress(address);
        mReleased();
    });
}

void ConnectionCaps::uncountAddress(const QHostAddress& address)
{
    const auto it = mPerAddress.find(address);
    // The entry goes at zero, so the table holds only addresses with open sockets.
    if (it != mPerAddress.end() && --it.value() <= 0)
        mPerAddress.erase(it);
}

// An upgraded socket keeps its descriptor, and its place, until it closes.
void ConnectionCaps::countUpgraded(QTcpSocket* socket)
{
    if (!disconnect(socket, &QObject::destroyed, this, nullptr))
        return;
    // The address keeps its count here; only release lowers it.
    --mConnections;
    ++mUpgraded;
    const QHostAddress address = socket->peerAddress();
    // Both connections below copy the lambda, so the flag is shared: whichever signal comes first
    // uncounts, and the other does nothing.
    auto released = std::make_shared<bool>(false);
    const auto release = [this, address, released]() {
        if (std::exchange(*released, true))
            return;
        --mUpgraded;
        uncountAddress(address);
    };
    connect(socket, &QAbstractSocket::disconnected, this, release);
    connect(socket, &QObject::destroyed, this, release);
    mReleased();
}

bool ConnectionCaps::refuseOverCap(QTcpSocket* cli, const ServerSettings& settings, HttpDate* date,
                                   Logger* logger)
{
    const bool capped = settings.maxConnections > 0 || settings.maxConnectionsPerAddress > 0;
    if (!capped)
        return false;
    const QHostAddress peer = cli->peerAddress();
    const int fromAddress = mPerAddress.value(peer);
    const int open = mConnections + mUpgraded;
    // The new socket is already in these counts, hence the strict comparison: with a cap of 100,
    // the 100th passes and the 101st is refused. If both caps are exceeded, the total decides the
    // status, 503.
    const bool total = settings.maxConnections > 0 && open > settings.maxConnections;
    const bool perAddress = settings.maxConnectionsPerAddress > 0
            && fromAddress > settings.maxConnectionsPerAddress;
    if (!total && !perAddress)
        return false;
    // A refused connection takes no place of those served: a client that keeps its refused
    // connections open must not lock others out.
    disconnect(cli, &QObject::destroyed, this, nullptr);
    --mConnections;
    uncountAddress(peer);
    if (mRefusing.value(peer) >= briefClosesPerAddress || mRefusingTotal >= briefClosesTotal) {
        VESK_DEBUG(logger,
                   QStringLiteral("connection refused without answer: %1 refusals from %2 "
                                  "still closing")
                           .arg(QString::number(mRefusing.value(peer)), peer.toString()));
        cli->abort();
        cli->deleteLater();
        return true;
    }
    VESK_WARNING(
            logger,
            QStringLiteral("connection refused: %1 connections, %2 from %3")
                    .arg(QString::number(open), QString::number(fromAddress), peer.toString()));
    // The head is never read: the answer goes out at once.
    if (settings.errorStatuses)
        cli->write(errorResponse(total ? 503 : 429, settings.dateHeader ? date->now() : QString()));
    closeRefused(cli);
    return true;
}

void ConnectionCaps::closeRefused(QTcpSocket* cli)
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
    // Started last, with the refusal counted and its handler connected before the close can end
    // the socket.
    GracefulClose::startBrief(cli);
}

} // namespace vesk::internal
