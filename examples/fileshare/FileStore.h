// SPDX-License-Identifier: MIT
#ifndef FILESHARE_FILESTORE_H
#define FILESHARE_FILESTORE_H

#include <QByteArray>
#include <QFileInfo>
#include <QJsonArray>
#include <QString>

#include <memory>
#include <optional>

class Descriptor;
class SpaceReservations;

/**
 * One version of a file, as the file system tells it: what a client's cached copy, a range it
 * resumes or an upload that replaces the file is checked against. A file rewritten in place
 * changes its size or modification time; one replaced by another file changes its inode.
 */
struct FileVersion
{
    qint64 size = 0;
    qint64 modifiedNsecs = 0;
    quint64 inode = 0;

    /** The strong entity tag of this version, quoted: "size-mtime-inode" in hexadecimal. */
    QByteArray etag() const;
    /** The modification time in whole seconds since the epoch, as Last-Modified tells it. */
    qint64 modifiedSecs() const;

    /** What is at @a path now, links not followed; nothing if nothing is there. */
    static std::optional<FileVersion> of(const QString& path);
    /** What the open descriptor @a fd refers to. */
    static std::optional<FileVersion> ofDescriptor(int fd);
    /** What is at @a name in the open folder @a folder, links not followed. */
    static std::optional<FileVersion> at(int folder, const QByteArray& name);
};

/**
 * The shared directory: which paths a client may use, where they live and what is there.
 * Every path from a request goes through find() before the file system sees it, so that no
 * request reaches outside the directory. Regular files and folders inside the directory are
 * shared; hidden names and symbolic links (anywhere on a path) are neither listed nor served.
 *
 * find() judges a path; what is then done to it goes through the descriptor of the directory
 * that the store opened at its start (openFolder()), one element at a time, so that a folder a
 * local user swaps for a link after the check leads nowhere. Copies share that descriptor and
 * the space reservations of the directory's disk.
 */
class FileStore
{
public:
    enum class Lookup { Found, Folder, Missing, BadName, NotShared };

    /** Creates @a directory when it does not exist; check isValid() afterwards. */
    explicit FileStore(const QString& directory);

    bool isValid() const { return !mRoot.isEmpty(); }
    /** The canonical absolute path of the shared directory. */
    QString root() const { return mRoot; }

    /**
     * Checks the decoded relative @a path ("a/b/name", "" for the share itself) and fills
     * @a info with its place in the directory. Found is a regular file, Folder a folder;
     * Missing means the path is good and free, missing folders on the way included; NotShared
     * means a link, a file where a folder should be or anything else is in the way.
     */
    Lookup find(const QString& path, QFileInfo* info) const;
    /** Where @a info lies in the share, as find() takes it: "" for the share itself. */
    QString relativePath(const QFileInfo& info) const;

    /** The descriptor of the shared directory, open as long as any copy of the store. */
    int rootDescriptor() const;
    /** The same, for holders that may outlive the store. */
    std::shared_ptr<const Descriptor> sharedRoot() const { return mRootFd; }
    /**
     * Opens the folder @a path (relative, "" for the share), links refused on the way; with
     * @a create, missing folders are made. See SafeFs::openFolder().
     */
    Descriptor openFolder(const QString& path, bool create) const;
    /** The free space of the directory's disk for the share and what uploads reserved of it. */
    SpaceReservations* space() const { return mSpace.get(); }

    /**
     * The shared entries of @a folder as JSON objects, folders first: name, type ("file" or
     * "folder"), size (files only) and modified (ms since the epoch).
     */
    QJsonArray list(const QFileInfo& folder) const;

    /**
     * A name a client may create and fetch: one plain path element, not hidden. Hidden names
     * stay the server's own, for the temporary files of uploads (UploadFile).
     */
    static bool isValidName(const QString& name);

private:
    bool isInside(const QString& canonical) const;

    QString mRoot;
    std::shared_ptr<const Descriptor> mRootFd;
    std::shared_ptr<SpaceReservations> mSpace;
};

#endif // FILESHARE_FILESTORE_H
