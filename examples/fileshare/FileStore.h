// SPDX-License-Identifier: MIT
#ifndef FILESHARE_FILESTORE_H
#define FILESHARE_FILESTORE_H

#include <QFileInfo>
#include <QJsonArray>
#include <QString>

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

    /**
     * Checks the decoded folder @a path, empty for the share itself, one name of the rules above
     * per element ("a/b/"), and fills @a info with the folder. NotShared means a link or
     * something other than a folder is in the way.
     */
    Lookup findFolder(const QString& path, QFileInfo* info) const;

    /** The shared files as JSON objects with name, size and modified (ms since the epoch). */
    QJsonArray list() const;

    /** A name a client may create and fetch: one plain path element, not hidden. */
    static bool isValidName(const QString& name);

private:
    bool isShared(const QFileInfo& info) const;

    QString mRoot;
};

#endif // FILESHARE_FILESTORE_H
