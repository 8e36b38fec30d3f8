// SPDX-License-Identifier: MIT
#ifndef FILESHARE_FILESHARESERVER_H
#define FILESHARE_FILESHARESERVER_H

#include "FileStore.h"

#include <vesk/AbstractServer.h>

#include <QList>

class QWebSocket;
class QWebSocketServer;

/**
 * The file share on one port: every HTTP request gets an Exchange, WebSocket clients of /ws
 * hear about every upload and deletion. With @a quiet the library writes its warnings and
 * errors only, not its step-by-step trace.
 */
class FileShareServer : public vesk::AbstractServer
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FileShareServer)

public:
    FileShareServer(const FileStore& store, qint64 maxUpload, bool quiet,
                    QObject* parent = nullptr);

    bool newHttpConnection(vesk::HttpRequest* request) override;
    QWebSocketServer* webSocketServer() const override { return mWebSockets; }

private Q_SLOTS:
    void slotNewWebSocket();

private:
    void broadcast(const QString& change, const QString& name);

    FileStore mStore;
    qint64 mMaxUpload;
    QWebSocketServer* mWebSockets;
    QList<QWebSocket*> mListeners;
};

#endif // FILESHARE_FILESHARESERVER_H
