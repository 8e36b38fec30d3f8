// SPDX-License-Identifier: MIT
#ifndef VESK_INTERNAL_CONNECTIONCAPS_H
#define VESK_INTERNAL_CONNECTIONCAPS_H

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <functional>

class QTcpSocket;

namespace vesk {
class Logger;
struct ServerSettings;
} // namespace vesk

namespace vesk::internal {

class HttpDate;

/**
 * The server's place count: every accepted socket counts, in total and for its address, until
 * it is destroyed; a socket handed to the WebSocket server counts until it closes. Counted
 * whether or not a cap is set, so that caps set later see every connection already open.
 * Refused connections count only toward the bound on refusals still closing.
 */
class ConnectionCaps : public QObject
{
public:
    /** @a released runs whenever a served connection stops counting. */
    ConnectionCaps(QObject* parent, std::function<void()> released);

    /** Counts @a socket, just accepted, until it is destroyed. */
    void countAccepted(QTcpSocket* socket);
    /**
     * Refuses @a socket, counted just before, when it is over a cap: with errorStatuses a
     * 503 (total) or 429 (address) goes out, and the socket closes within a second, or at once
     * while too many refusals are closing. Returns whether it was refused.
     */
    bool refuseOverCap(QTcpSocket* socket, const ServerSettings& settings, HttpDate* date,
                       Logger* logger);
    /** @a socket leaves the served connections for the WebSocket server; counted until closed. */
    void countUpgraded(QTcpSocket* socket);

    /** Connections served now (upgraded ones not counted). */
    int served() const { return mConnections; }

private:
    void uncountAddress(const QHostAddress& address);
    void closeRefused(QTcpSocket* socket);

    std::function<void()> mReleased;
    int mConnections;
    int mUpgraded;
    QHash<QHostAddress, int> mPerAddress;
    QHash<QHostAddress, int> mRefusing;
    int mRefusingTotal;
};

} // namespace vesk::internal

#endif // VESK_INTERNAL_CONNECTIONCAPS_H
