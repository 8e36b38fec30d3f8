// SPDX-License-Identifier: MIT
#ifndef FILESHARE_FILESHARESERVER_H
#define FILESHARE_FILESHARESERVER_H

#include "Access.h"
#include "ArchiveCache.h"
#include "DavLocks.h"
#include "FileStore.h"
#include "ResumableUploads.h"

#include <vesk/AbstractServer.h>

#include <QList>
#include <QPointer>
#include <QSslConfiguration>
#include <QStringList>

class QAbstractSocket;
class QTcpSocket;
class QTimer;
class QWebSocket;
class QWebSocketServer;

/** What the command line decides about a share; each member with its default. */
struct FileShareOptions
{
    /** The largest upload in bytes, with a length or chunked. */
    qint64 maxUpload = qint64(4) << 30;
    /** Bytes of the share's disk that uploads leave free (their reservations included). */
    qint64 minFree = 0;
    /** Write the library's step-by-step trace, not only its warnings and the access log. */
    bool verbose = false;
    /** Connections served at once, in total and from one client address. */
    int maxConnections = 512;
    int maxConnectionsPerAddress = 64;
    /** How long a transfer may make no progress before it ends, in seconds. */
    int stallTimeoutSec = 60;
    /** "user:password" that every request must carry (HTTP Basic); empty: no login. */
    QByteArray credentials;
    /** Serve downloads and the listing only: every write is refused with 403. */
    bool readOnly = false;
    /**
     * Serve the files to WebDAV clients too (RFC 4918, class 1): OPTIONS, PROPFIND, PROPPATCH
     * and COPY, and MKCOL, DELETE, PUT and MOVE by WebDAV's rules for requests that come from
     * no page. Off: those methods keep the page's rules, the new ones get 405.
     */
    bool webdav = false;
    /** The names and addresses a request's Host may give (lower case, IPv6 in brackets). */
    QStringList hosts;
    /** Every loopback address is one of the hosts too: a server on loopback or on all addresses. */
    bool loopbackHosts = true;
    /** The longest WebDAV lock granted, in seconds: a lock that is not refreshed ends then. */
    qint64 maxLockTimeoutSec = 3600;
    /** How long an unfinished resumable upload is kept after its creation, in seconds. */
    int uploadExpirySec = 24 * 3600;
    /** Unfinished resumable uploads kept at once; more are refused with 429 until some end. */
    int maxUnfinishedUploads = 1000;
    /** With a certificate and key: HTTPS, and wss for the change feed. */
    QSslConfiguration tls;
};

/**
 * The file share on one port: every HTTP request gets an Exchange, WebSocket clients of /ws
 * hear about every change, with the folder it happened in. shutDown() ends it gracefully: the
 * change feed closes, and running transfers get a grace time to finish before signalStopped().
 */
class FileShareServer : public vesk::AbstractServer
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FileShareServer)

public:
    FileShareServer(const FileStore& store, const FileShareOptions& options,
                    QObject* parent = nullptr);

    bool newHttpConnection(vesk::HttpRequest* request) override;
    QWebSocketServer* webSocketServer() const override { return mWebSockets; }
    bool acceptWebSocket(vesk::HttpRequest* request) override;

    /**
     * Stops accepting and lets running exchanges finish for up to @a graceMsec; called again,
     * ends every connection at once.
     */
    void shutDown(int graceMsec);

private Q_SLOTS:
    void slotUpgraded(QTcpSocket* transport);
    void slotNewWebSocket();

private:
    bool refuseThrottledLogin(vesk::HttpRequest* request);
    void broadcast(const QString& change, const QString& path, const QString& to);
    void sendChanges();
    bool dropIfBacklogged(QAbstractSocket* transport);

    FileStore mStore;
    FileShareOptions mOptions;
    Access mAccess;
    QWebSocketServer* mWebSockets;
    QList<QWebSocket*> mListeners;
    // The connections under the listeners, whose queues decide when one is dropped.
    QList<QPointer<QAbstractSocket>> mTransports;
    // Changes since the last message, sent together when mFeedTimer fires.
    QTimer* mFeedTimer;
    QString mPendingChange;
    QString mPendingPath;
    QString mPendingTo;
    QStringList mPendingFolders;
    int mPendingCount;
    bool mStopping;
    ArchiveCache mArchives;
    DavLocks mLocks;
    ResumableUploads* mUploads;
};

#endif // FILESHARE_FILESHARESERVER_H
