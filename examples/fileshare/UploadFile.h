// SPDX-License-Identifier: MIT
#ifndef FILESHARE_UPLOADFILE_H
#define FILESHARE_UPLOADFILE_H

#include "FileStore.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <memory>
#include <optional>

#include <sys/types.h>

class Descriptor;
class SpaceReservation;

/**
 * Where an upload is written until it is complete: a new file with a short hidden name in the
 * shared directory (".fileshare-upload-" and 16 hexadecimal digits; hidden names are never
 * listed or served, and the name is short whatever the target's length). commit() makes it the
 * target in one rename(2), so a reader of the target sees the old file or the new one whole.
 * Destroyed or discarded without a commit, it removes itself: an upload that does not commit
 * leaves nothing behind.
 *
 * Everything goes through the share's directory descriptor: the temporary file is created
 * there without following a link, and the commit walks to the target's folder element by
 * element, so a folder swapped for a link meanwhile is refused rather than followed.
 *
 * While it is open it holds an flock() on itself, so that removeStale() in another server on
 * the same directory leaves it alone. finishWriting() closes it early (a form's finished
 * parts wait for their commit without holding a descriptor each), and with it that lock.
 */
class UploadFile : public QFile
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UploadFile)

public:
    enum class Commit { Stored, Conflict, NotShared, Failed };

    /**
     * Creates the temporary file in the directory of @a store for a file to become @a target
     * (a path in the share, as FileStore::find() takes it); it takes the permissions of the
     * file it replaces, if there is one. Check isOpen() afterwards.
     */
    UploadFile(const FileStore& store, const QString& target, QObject* parent = nullptr);
    ~UploadFile() override;

    /**
     * Writes are checked against @a reservation first: a write that does not fit the disk is
     * refused, and isOutOfSpace() tells so.
     */
    void setReservation(std::shared_ptr<SpaceReservation> reservation);
    /** Closes the file after its last write; commit() reopens it. */
    void finishWriting();
    /**
     * Writes the file again from its start, opening it again if finishWriting() closed it;
     * what was there before is dropped.
     */
    bool restart();
    /**
     * Sets the file aside for good: what was written is dropped at once, the temporary file
     * removed and the reservation given back, and every further write fails.
     */
    void refuse();
    /** Whether a write failed because the disk (or the share's reserve on it) is full. */
    bool isOutOfSpace() const { return mOutOfSpace; }

    /**
     * Syncs what was written, then renames it over the target if the target is still what it
     * was when the upload began: @a expected is the entity tag it had then, none for a target
     * that did not exist (then nothing that appears at its name meanwhile is overwritten, as
     * the kernel checks in the rename itself). Missing folders on the way are made. Conflict:
     * the target changed meanwhile; NotShared: a link or a file took the place of a folder on
     * the way. Unless Stored, the temporary file is gone when this returns. @a stored receives
     * the version now at the target.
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

protected:
    qint64 writeData(const char* data, qint64 length) override;

private:
    bool trim();

    std::shared_ptr<const Descriptor> mRoot;
    QByteArray mTemporary;
    QString mTarget;
    std::shared_ptr<SpaceReservation> mReservation;
    dev_t mDevice;
    ino_t mInode;
    // Bytes written since the last restart(), and the most the file held before it.
    qint64 mWritten;
    qint64 mLength;
    bool mCommitted;
    bool mRefused;
    bool mOutOfSpace;
};

#endif // FILESHARE_UPLOADFILE_H
