// SPDX-License-Identifier: MIT
#ifndef FILESHARE_EXCHANGE_H
#define FILESHARE_EXCHANGE_H

#include "FileStore.h"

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

    /** Where folder archives take their turn and their kept layouts; set before start(). */
    void setArchives(ArchiveCache* archives) { mArchives = archives; }
    /** Where resumable uploads are created and continued; set before start(). */
    void setUploads(ResumableUploads* uploads) { mUploads = uploads; }
    void start();

Q_SIGNALS:
    /**
     * A file or folder at @a path (relative to the share) changed: @a change is "uploaded",
     * "created", "deleted" or "moved", the last with the new path in @a to.
     */
    void signalFilesChanged(const QString& change, const QString& path,
                            const QString& to = QString());

private:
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
    ResumableUploads* mUploads = nullptr;
};

#endif // FILESHARE_EXCHANGE_H
