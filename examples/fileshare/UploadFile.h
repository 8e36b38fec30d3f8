// SPDX-License-Identifier: MIT
#ifndef FILESHARE_UPLOADFILE_H
#define FILESHARE_UPLOADFILE_H

#include "FileStore.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <optional>

/**
 * Where an upload is written until it is complete: a new file with a short hidden name in the
 * shared directory (".fileshare-upload-" and 16 hexadecimal digits; hidden names are never
 * listed or served, and the name is short whatever the target's length). commit() makes it the
 * target in one rename(2), so a reader of the target sees the old file or the new one whole.
 * Destroyed or discarded without a commit, it removes itself: an upload that does not commit
 * leaves nothing behind.
 *
 * While it is open it holds an flock() on itself, so that removeStale() in another server on
 * the same directory leaves it alone.
 */
class UploadFile : public QFile
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UploadFile)

public:
    enum class Commit { Stored, Conflict, Failed };

    /**
     * Creates the temporary file in @a directory for a file to become @a target (a path in
     * @a directory); it takes the permissions of the file it replaces, if there is one. Check
     * isOpen() afterwards.
     */
    UploadFile(const QString& directory, const QString& target, QObject* parent = nullptr);
    ~UploadFile() override;

    /**
     * Flushes and syncs what was written, then renames it over the target if the target is
     * still what it was when the upload began: @a expected is the entity tag it had then, none
     * for a target that did not exist. Conflict: it changed meanwhile (another upload stored
     * it, or it was replaced or removed), and nothing was overwritten. Unless Stored, the
     * temporary file is gone when this returns. @a stored receives the version now at the
     * target.
     */
    Commit commit(const std::optional<QByteArray>& expected, FileVersion* stored);
    /** Closes and removes the temporary file, unless it was committed. */
    void discard();

    /** Whether @a name is one this class gives its temporary files. */
    static bool isTemporaryName(const QString& name);
    /**
     * Removes the temporary files in @a directory that no running upload holds: those left by
     * a server that was killed mid-upload. Returns how many it removed.
     */
    static int removeStale(const QString& directory);

private:
    QString mPath;
    QString mTarget;
    bool mCommitted;
};

#endif // FILESHARE_UPLOADFILE_H
