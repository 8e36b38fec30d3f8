// SPDX-License-Identifier: MIT
#ifndef FILESHARE_FILESTORE_H
#define FILESHARE_FILESTORE_H

#include <QByteArray>
#include <QFileInfo>
#include <QJsonArray>
#include <QString>

#include <optional>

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
};

/**
 * The shared directory: which names a client may use, where they live and what is there.
 * Every name from a request goes through find() before the file system sees it, so that no
 * request reaches outside the directory. Only regular files directly inside the directory are
 * shared; hidden names, subdirectories and symbolic links are neither listed nor served.
 */
class FileStore
{
public:
    enum class Lookup { Found, Missing, BadName, NotShared };

    /** Creates @a directory when it does not exist; check isValid() afterwards. */
    explicit FileStore(const QString& directory);

    bool isValid() const { return !mRoot.isEmpty(); }
    /** The canonical absolute path of the shared directory. */
    QString root() const { return mRoot; }

    /**
     * Checks the decoded @a name and fills @a info with its place in the directory. Missing
     * means the name is good and free; NotShared means something that is not a regular file
     * (or leads outside the directory) is in the way.
     */
    Lookup find(const QString& name, QFileInfo* info) const;

    /** The shared files as JSON objects with name, size and modified (ms since the epoch). */
    QJsonArray list() const;

    /**
     * A name a client may create and fetch: one plain path element, not hidden. Hidden names
     * stay the server's own, for the temporary files of uploads (UploadFile).
     */
    static bool isValidName(const QString& name);

private:
    bool isShared(const QFileInfo& info) const;

    QString mRoot;
};

#endif // FILESHARE_FILESTORE_H
