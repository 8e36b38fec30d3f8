// SPDX-License-Identifier: MIT
#ifndef FILESHARE_EXCHANGE_H
#define FILESHARE_EXCHANGE_H

#include "DavLocks.h"
#include "FileStore.h"
#include "IfHeader.h"
#include "LockXml.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class Access;
class ArchiveCache;
struct FileShareOptions;
struct FileVersion;
class QFileInfo;
class QIODevice;
class ResumableUploads;
class SpaceReservation;

namespace vesk {
class DataStream;
class HttpRequest;
} // namespace vesk

/**
 * Answers one request of the file share: the page, the listing of a folder, or one file or
 * folder to fetch, store, create, move or delete. The server creates it as a child of the request as soon as the request is ready, so it
 * lives exactly as long as the exchange does: it deletes the request once the response is out
 * (a kept connection has moved on to its next request by then), and when the request dies
 * (finished, or the client went away) it writes the access log line, once per request.
 */
class Exchange : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Exchange)

public:
    Exchange(vesk::HttpRequest* request, const FileStore* store, const FileShareOptions* options,
             const Access* access);
    ~Exchange() override;

    /** The Content-Type a download of a file named @a name gets. */
    static QString contentTypeOf(const QString& name);

    /** Where folder archives take their turn and their kept layouts; set before start(). */
    void setArchives(ArchiveCache* archives) { mArchives = archives; }
    /** The share's WebDAV locks, which every change consults; set before start(). */
    void setLocks(DavLocks* locks) { mLocks = locks; }
    /** Where resumable uploads are created and continued; set before start(). */
    void setUploads(ResumableUploads* uploads) { mUploads = uploads; }
    void start();

    /**
     * The one check every change to the share passes, whoever asks for it (the page, a form,
     * a WebDAV client): whether this request may change what is at @a path, and with
     * @a withContents everything below it too. When it may not, the request has been answered.
     */
    bool mayModify(const QString& path, bool withContents);

Q_SIGNALS:
    /**
     * A file or folder at @a path (relative to the share) changed: @a change is "uploaded",
     * "created", "deleted" or "moved", the last with the new path in @a to.
     */
    void signalFilesChanged(const QString& change, const QString& path,
                            const QString& to = QString());

private:
    // The WebDAV side of the exchange answers through the exchange's own responses.
    friend class Dav;
    // Speaks the resumable upload protocols through this exchange's responses.
    friend class ResumableUploads;

    void servePage(const QFileInfo& folder);
    void serveListing();
    void serveQrCode();
    void serveFile(const QString& name);
    void sendFile(const QFileInfo& info);
    void receiveFile(const QFileInfo& info);
    void receiveForm(const QFileInfo& folder);
    void removeFile(const QFileInfo& info);
    void serveArchive(const QString& encodedFolder);
    bool findFolder(const QString& folder, QFileInfo* info);
    void makeFolder(const QFileInfo& info, FileStore::Lookup found);
    void removeFolder(const QFileInfo& info);
    void move(const QFileInfo& from, FileStore::Lookup found);

    // WebDAV locks and the If header, in ExchangeLocks.cpp.
    bool checkIfHeader(const QString& path);
    static QString ifPath(const QString& target);
    bool admitChange(const QString& path, DavLocks::Reaches reach);
    void lockResource(const QFileInfo& info, FileStore::Lookup found);
    void takeLock(const QFileInfo& info, FileStore::Lookup found, const QByteArray& body);
    void refreshLock(const QString& path);
    void unlockResource(const QFileInfo& info, FileStore::Lookup found);
    std::optional<QString> sharePathOf(const QString& url) const;
    QString hrefOf(const QString& path) const;
    void replyXml(int status, const QByteArray& body);
    QJsonArray markLocked(const QString& folder, QJsonArray files) const;
    QList<LockXml::ActiveLock> activeLocks(const QString& path) const;

    void addValidators(const FileVersion& version);
    int preconditionFailure(const std::optional<FileVersion>& current) const;
    bool ifRangeMatches(const FileVersion& version) const;

    void reply(int status, const QByteArray& body, const QString& contentType);
    void replyJson(int status, const QJsonObject& json);
    void fail(int status, const QString& message);
    void tooLarge();
    bool admitBody(qint64* length, std::shared_ptr<SpaceReservation>* reservation);
    vesk::DataStream* streamBody(QIODevice* to, qint64 length,
                                 const std::function<void(qint64)>& finish,
                                 const std::function<void()>& refuse);
    void tooSlow();
    void rejectMethod(const QString& allowed);
    void redirectToFolder(const QString& path);
    void end(int status, qint64 bytes);
    void abandon(qint64 bytes);
    bool isHead() const;

    vesk::HttpRequest* mRequest;
    const FileStore* mStore;
    const FileShareOptions* mOptions;
    const Access* mAccess;
    QString mMethod;
    QString mTarget;
    int mStatus;
    qint64 mBytes;
    qint64 mMsecs;
    bool mEnded;
    // The upload fell below the progress floor and was set aside.
    bool mTooSlow;
    ArchiveCache* mArchives = nullptr;
    DavLocks* mLocks = nullptr;
    // The request's If header, once checkIfHeader() found it good.
    std::optional<IfHeader> mIf;
    ResumableUploads* mUploads = nullptr;
};

#endif // FILESHARE_EXCHANGE_H
