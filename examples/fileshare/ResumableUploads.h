// SPDX-License-Identifier: MIT
#ifndef FILESHARE_RESUMABLEUPLOADS_H
#define FILESHARE_RESUMABLEUPLOADS_H

#include "FileStore.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <map>
#include <memory>
#include <optional>

class Descriptor;
class Exchange;
struct FileShareOptions;
class PartWriter;
class QTimer;

namespace vesk {
class HttpRequest;
} // namespace vesk

/**
 * Uploads that survive a dropped connection, in two protocols on the files URL space: the
 * IETF draft "Resumable Uploads for HTTP" (interop version 10) and tus 1.0.0 with its
 * creation, creation-with-upload, termination, expiration and checksum extensions. An upload
 * is created by a PUT or POST to the file (draft) or a POST to its folder (tus) and lives at
 * /uploads/ and an unguessable token, where HEAD tells its offset, PATCH appends and DELETE
 * cancels it.
 *
 * Unfinished uploads are kept in a hidden folder of the share (".fileshare-uploads", never
 * listed or served): the bytes so far and a small description each, so that they survive a
 * restart of the server. An offset is only reported once its bytes are synced to the disk.
 * The complete upload becomes its file by one rename, with the same rules as a PUT: it
 * replaces only the version of the file that was there when the upload began, or, if there
 * was none, nothing that appeared since. Unfinished uploads expire (removed at start and
 * while running), and their number is capped. The file share server owns it.
 */
class ResumableUploads : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ResumableUploads)

public:
    enum class Protocol { None, Draft, Tus };

    /** The draft's interop version this server speaks. */
    static constexpr int interopVersion = 10;

    ResumableUploads(const FileStore& store, const FileShareOptions* options,
                     QObject* parent = nullptr);
    ~ResumableUploads() override;

    /** Whether the hidden folder is open; it is made with the first upload (503 if it cannot be). */
    bool isValid() const;
    /** The unfinished uploads known now. */
    qsizetype unfinished() const { return qsizetype(mUploads.size()); }

    /** The protocol a PUT or POST asks to create an upload in; None for a plain upload. */
    static Protocol creationProtocol(const vesk::HttpRequest& request);
    /** Whether an OPTIONS request asks what this server offers for uploads. */
    static bool asksForLimits(const vesk::HttpRequest& request);

    /**
     * Creates an upload of the file or into the folder @a path (decoded, relative to the share;
     * @a folderSyntax when it ended in a slash) and takes the body that came with the request.
     */
    void create(Exchange* exchange, Protocol protocol, const QString& path, bool folderSyntax);
    /** Answers a request for the upload at /uploads/ @a token. */
    void serve(Exchange* exchange, const QString& token);
    /** Answers OPTIONS on the files URL space with the limits of uploads. */
    void describe(Exchange* exchange);

    /** Removes the uploads whose time is up; returns how many. */
    int removeExpired();

private:
    friend class PartWriter;

    struct Upload
    {
        QString target;
        qint64 length = -1;
        qint64 offset = 0;
        qint64 expiresMsecs = 0;
        Protocol protocol = Protocol::Draft;
        // The entity tag the target had when the upload began; none: there was no file.
        std::optional<QByteArray> expected;
        bool conditional = false;
        QPointer<Exchange> appending;
        PartWriter* writer = nullptr;
    };

    bool openArea(bool create);
    void load();
    bool saveDescription(const QByteArray& token, const Upload& upload);
    void forget(const QByteArray& token, bool sync = true);
    void append(Exchange* exchange, const QByteArray& token, bool completes, bool creation);
    void endAppend(const QByteArray& token, int status);
    void settle(const QByteArray& token, PartWriter* writer);
    void finishAppend(Exchange* exchange, const QByteArray& token, bool completes, bool creation,
                      PartWriter* writer);
    void complete(Exchange* exchange, const QByteArray& token, bool creation);
    void sendState(Exchange* exchange, const QByteArray& token, int status);
    void addStateHeaders(Exchange* exchange, const Upload& upload);
    QString uploadLimit(const Upload* upload) const;
    bool lockPermits(Exchange* exchange, const QString& target) const;

    FileStore mStore;
    const FileShareOptions* mOptions;
    std::shared_ptr<const Descriptor> mArea;
    std::map<QByteArray, Upload> mUploads;
    // Completed uploads, by token, with their length: a client that missed the final answer
    // and asks again hears that its upload is complete.
    QHash<QByteArray, std::pair<qint64, qint64>> mCompleted;
    QTimer* mSweep;
};

#endif // FILESHARE_RESUMABLEUPLOADS_H
