// SPDX-License-Identifier: MIT
#include "internal/ListeningServer.h"

#include <vesk/Logger.h>

#include "internal/Trace.h"

#include <QSslKey>
#include <QSslSocket>

namespace vesk::internal {

ListeningServer::ListeningServer(QObject* parent) : QTcpServer(parent) { }

void ListeningServer::setTls(const std::optional<QSslConfiguration>& configuration, Logger* logger)
{
    mTls.reset();
    if (configuration && !configuration->localCertificate().isNull()
        && !configuration->privateKey().isNull())
        mTls = configuration;
    mLogger = logger;
}

void ListeningServer::incomingConnection(qintptr descriptor)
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
