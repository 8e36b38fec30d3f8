// SPDX-License-Identifier: MIT
#ifndef FILESHARE_CHECKSUMPASS_H
#define FILESHARE_CHECKSUMPASS_H

#include "FolderWalk.h"

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QWaitCondition>

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <sys/stat.h>

class QThread;

/** One version of one file, as far as a checksum of its bytes can tell. */
struct FileIdentity
{
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 modifiedNsecs = 0;
    // Only the kernel sets this one: a file written and given back its old time still moves it.
    qint64 changedNsecs = 0;

    bool operator==(const FileIdentity& other) const
    {
        return device == other.device && inode == other.inode && size == other.size
                && modifiedNsecs == other.modifiedNsecs && changedNsecs == other.changedNsecs;
    }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

size_t qHash(const FileIdentity& identity, size_t seed = 0);

/**
 * The CRC-32 of files already read, by their identity, so that a folder downloaded again is
 * read once rather than twice. Past its bound it starts over empty. The archives' checksum
 * passes look into it from their own threads, so every call takes its lock.
 */
class ChecksumCache
{
public:
    explicit ChecksumCache(qsizetype maxEntries = 200000) : mMaxEntries(maxEntries) { }

    /** The checksum, and in @a settled whether the file had been left alone for a while. */
    std::optional<quint32> find(const FileIdentity& identity, bool* settled = nullptr) const;
    /**
     * @a settled: the file's times were older than the archive's region age when its checksum
     * was taken, so that any later write shows in them.
     */
    void insert(const FileIdentity& identity, quint32 crc, bool settled = false);
    void remove(const FileIdentity& identity);
    qsizetype size() const;

private:
    struct Known
    {
        quint32 crc;
        bool settled;
    };
    mutable QMutex mMutex;
    QHash<FileIdentity, Known> mChecksums;
    qsizetype mMaxEntries;
};

/** How an archive and its checksum pass open and look at the files of a folder. */
namespace ArchiveFile {

/** The zip format's CRC-32 of @a size bytes, continuing @a crc. */
quint32 crc32Of(quint32 crc, const char* bytes, qint64 size);
qint64 nsecsOf(const struct timespec& time);
/** Whether both of the file's times lie at least @a ageNsecs in the past. */
bool settledFor(const struct stat& st, qint64 ageNsecs);
FileIdentity identityOf(const struct stat& st);
/**
 * Opens @a path below the folder @a rootFd without following a link on the way or at its
 * end, and without waiting for a writer should it be a named pipe now.
 */
int openBeneath(int rootFd, const QByteArray& path);

} // namespace ArchiveFile

/**
 * The CRC-32 of an archive's files, taken on a thread of its own ahead of the archive that
 * sends them, so that the event loop's thread only sends. The archive (ZipStream) creates one
 * when it opens and destroys it when it closes; the destructor stops the thread and waits for
 * the read it has in flight, one step at most.
 *
 * The thread goes through the layout's files in order, one step of a file per read, and stays
 * at most a lead of archive bytes and a bounded number of files ahead of what the archive has
 * given (the file the archive waits for is always taken whole), so that a slow client does not
 * have the whole folder read long before it is sent. A checksum comes from the cache where it
 * knows the file. Each result carries the identity the file had when it was looked at: the
 * archive holds it against the file it opens itself, and against the cache's rule of settled
 * files. Nothing here is kept of a file's bytes beyond one step.
 */
class ChecksumPass : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ChecksumPass)

public:
    /** What became of one file. */
    struct Result
    {
        enum class Outcome {
            Ready,
            // Gone, no longer a regular file, or not of the size and time laid out.
            Unreadable,
            Shorter,
        };
        size_t index = 0;
        Outcome outcome = Outcome::Ready;
        quint32 crc = 0;
        FileIdentity identity;
        // The file's times were older than the region age when it was looked at, or the
        // cache's checksum was taken so.
        bool settled = false;
    };

    /**
     * @a layout, @a offsets (where each entry's local header lies in the archive), the folder
     * @a rootFd and @a cache (if any) must outlive the pass and stay as they are meanwhile.
     */
    ChecksumPass(const FolderLayout& layout, const std::vector<qint64>& offsets, int rootFd,
                 ChecksumCache* cache, QObject* parent = nullptr);
    ~ChecksumPass() override;

    /** Bytes read at a time; 256 KiB by default. */
    void setStep(qint64 bytes);
    /** How far past what the archive has given the checksums may run; 256 MiB by default. */
    void setLead(qint64 bytes);
    /** See ZipStream::setRegionAge(). */
    void setRegionAge(qint64 nsecs);
    void start();

    /** The archive is at entry @a index, with @a produced bytes given. */
    void setPosition(size_t index, qint64 produced);
    /**
     * The result for entry @a index (a file that is not empty) if it is there; otherwise
     * signalReady() follows once it is.
     */
    std::optional<Result> take(size_t index);
    /** Bytes read so far, the cache's files not included. */
    qint64 bytesRead() const { return mBytesRead.load(std::memory_order_relaxed); }

Q_SIGNALS:
    /** The result that take() did not have is there. */
    void signalReady();

private:
    void run();
    bool hashFile(size_t index, Result* result, QByteArray* buffer);
    qint64 waitForRoom(size_t index, qint64 at);
    void deliver(const Result& result);

    const FolderLayout& mLayout;
    const std::vector<qint64>& mOffsets;
    const int mRootFd;
    ChecksumCache* const mCache;
    qint64 mStep;
    qint64 mLead;
    qint64 mRegionAgeNsecs;
    std::unique_ptr<QThread> mThread;
    std::atomic<qint64> mBytesRead;

    // Between the two threads, under mMutex.
    QMutex mMutex;
    QWaitCondition mMoved;
    bool mCancelled;
    bool mPassWaits;
    size_t mArchiveIndex;
    qint64 mArchiveProduced;
    // The entry the archive waits for, if any.
    std::optional<size_t> mAwaited;
    std::deque<Result> mResults;
};

#endif // FILESHARE_CHECKSUMPASS_H
