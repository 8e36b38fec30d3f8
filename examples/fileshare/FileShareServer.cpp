// SPDX-License-Identifier: MIT
#include "FileShareServer.h"

#include "Exchange.h"

#include <vesk/HttpRequest.h>
#include <vesk/Logger.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QWebSocket>
#include <QWebSocketServer>

FileShareServer::FileShareServer(const FileStore& store, qint64 maxUpload, bool quiet,
                                 QObject* parent)
    : vesk::AbstractServer(parent),
      mStore(store),
      mMaxUpload(maxUpload),
      mWebSockets(new QWebSocketServer(QStringLiteral("fileshare"), QWebSocketServer::NonSecureMode,
                                       this))
{
    vesk::ServerSettings settings;
    // Error statuses reach people too, in the browser's network panel and in curl -i.
    settings.reasonPhrases = true;
    // The library checks the threshold before it formats a line: a quiet server pays nothing
    // for the trace it does not write.
    if (quiet)
        settings.logLevel = vesk::LogLevel::Warning;
    // Browsers and scripts send request after request (the page, the listing after every
    // change, one per file); on a kept connection each one skips a new handshake.
    settings.keepAlive = true;
    // Files move at the speed of the network rather than a chunk per millisecond; memory
    // stays at about two chunks per transfer either way.
    settings.pacedStreams = true;
    setSettings(settings);
    connect(mWebSockets, &QWebSocketServer::newConnection, this,
            &FileShareServer::slotNewWebSocket);
}

bool FileShareServer::newHttpConnection(vesk::HttpRequest* request)
{
    // A child of the request: it dies with it, whether it ended the request or the client did.
    auto* exchange = new Exchange(request, &mStore, mMaxUpload);
    connect(exchange, &Exchange::signalFilesChanged, this, &FileShareServer::broadcast);
    exchange->start();
    return true;
}

void FileShareServer::slotNewWebSocket()
{
    while (QWebSocket* socket = mWebSockets->nextPendingConnection()) {
        // Every upgrade on the port lands here; only /ws is the change feed.
        if (socket->requestUrl().path() != QLatin1String("/ws")) {
            qInfo("fileshare: GET %s 101, closed: no WebSocket there",
                  qPrintable(socket->requestUrl().path().left(200)));
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
            socket->deleteLater();
            continue;
        }
        qInfo("fileshare: GET /ws 101 (websocket, %d listening)", int(mListeners.size() + 1));
        // nextPendingConnection() hands the socket over without a parent.
        socket->setParent(this);
        mListeners.append(socket);
        connect(socket, &QWebSocket::disconnected, this, [this, socket]() {
            mListeners.removeOne(socket);
            socket->deleteLater();
        });
    }
}

void FileShareServer::broadcast(const QString& change, const QString& name)
{
    const QString message =
            QString::fromUtf8(QJsonDocument(QJsonObject{ { QStringLiteral("change"), change },
                                                         { QStringLiteral("name"), name } })
                                      .toJson(QJsonDocument::Compact));
    for (QWebSocket* socket : qAsConst(mListeners))
        socket->sendTextMessage(message);
}
