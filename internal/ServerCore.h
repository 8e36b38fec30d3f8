// SPDX-License-Identifier: MIT
#ifndef VESK_INTERNAL_SERVERCORE_H
#define VESK_INTERNAL_SERVERCORE_H

#include <vesk/AbstractServer.h>

#include "internal/Framing.h"

#include <memory>

class QTcpSocket;

namespace vesk::internal {

class ConnectionCaps;
class HttpDate;
class Listener;
class OutgoingQueue;

/**
 * The private side of AbstractServer: its settings, the listener, the caps, the output queue
 * and stop. It makes one Connection per accepted socket and talks to connections, never to
 * requests' members.
 */
class ServerCore
{
public:
    explicit ServerCore(AbstractServer* server);

    /** Takes every pending connection of the listener. */
    void acceptPending();
    /** @a socket, handed over, leaves the connections served for the WebSocket server. */
    void handOverUpgrade(QTcpSocket* socket);
    /** After stop(): signalStopped() once no connection is left. */
    void checkStopped();

    AbstractServer* const q;
    // Made first: children die in the order they were made, so the sockets, and their
    // connections, are gone before the requests that die with the server.
    Listener* const listener;
    OutgoingQueue* const outgoing;
    ConnectionCaps* const caps;
    HttpDate* const date;
    LoggerFactory* loggerFactory = nullptr;
    Logger* logger = nullptr;
    // Shared with the connections accepted while they are in force.
    std::shared_ptr<const ServerSettings> settings;
    // The protocol of the connections accepted from now on; empty: HTTP/1.x. The tests set
    // another to carry several exchanges at once.
    FramingFactory framingFactory;
    bool stopping = false;
};

} // namespace vesk::internal

#endif // VESK_INTERNAL_SERVERCORE_H
