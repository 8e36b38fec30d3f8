// SPDX-License-Identifier: MIT
#ifndef FILESHARE_ZIPSTREAM_H
#define FILESHARE_ZIPSTREAM_H

#include "ChecksumPass.h"
#include "FolderWalk.h"

#include <vesk/FileRegionSource.h>

#include <QByteArray>
#include <QIODevice>
#include <QSharedPointer>
#include <QString>

#include <memory>
#include <vector>

/**
 * A folder as a zip archive, made while it is read: a sequential, read-only device that goes
 * through the entries of a FolderLayout one after another and gives each one's local header
 * and its bytes, then the central directory and the end records. Entries are stored, not
 * compressed, so archiveSize() is exact before the first byte is read; folders become entries
 * ending in "/", so empty ones survive. Names are relative to the folder, in UTF-8.
 *
 * Every local header carries the CRC and sizes of its entry, as readers that go through an
 * archive from its start need: a file is read once for its checksum (on a thread of its own,
 * ahead of the sending, by a ChecksumPass; or not at all when the ChecksumCache knows it),
 * then once more as it is sent. While an entry waits for its checksum, bytesAvailable() tells
 * only what is ready, and readyRead() follows once the entry is. Files are opened without
 * following links and without waiting on anything that is not a regular file.
 *
 * A file that is no longer the one laid out (another type, size or time), or changes while the
 * archive is read, makes read() fail with errorString() naming it: the bytes already given can
 * no longer end in a consistent archive. Whoever streams it owns it; it closes its file on
 * close().
 *
 * Each file's bytes are a file region (vesk::FileRegionSource), which a stream to a plain TCP
 * socket sends by the kernel. Those bytes are never seen here, so their checksum is not taken
 * again as they go: the file must still have the size and the times (the kernel's change time
 * included) that it had when its entry began. A write leaves no trace in the times within the
 * file system's timestamp granularity, so a file whose times are younger than the region age
 * is offered as no region and is checksummed again as it is read.
 */
class ZipStream : public QIODevice, public vesk::FileRegionSource
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ZipStream)

public:
    /** @a checksums, if given, must outlive the stream. */
    explicit ZipStream(QSharedPointer<const FolderLayout> layout,
                       ChecksumCache* checksums = nullptr, QObject* parent = nullptr);
    ~ZipStream() override;

    /**
     * Lowers the values from which ZIP64 records are written (by default the format's own:
     * 0xFFFFFFFF for sizes and offsets, 0xFFFF for the entry count), so that small folders can
     * exercise them. Not while the stream is open.
     */
    void setZip64Limits(qint64 sizeLimit, qint64 countLimit);
    /** Bytes read at a time for checksums; 256 KiB by default. Not while the stream is open. */
    void setChecksumStep(qint64 bytes);
    /**
     * How far (in bytes of the archive) checksums may be taken ahead of what has been read;
     * 256 MiB by default. The file whose checksum is waited for is always read whole. Not
     * while the stream is open.
     */
    void setChecksumLead(qint64 bytes);
    /**
     * How long a file must have been left alone (its modification and change times) before its
     * bytes are offered as a file region; 2000 ms by default.
     */
    void setRegionAge(qint64 msecs);

    /** Starts the archive; fails for a folder it cannot open. */
    bool open(OpenMode mode) override;
    void close() override;
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;

    /** The length of the whole archive, known from the layout alone. */
    qint64 archiveSize() const { return mArchiveSize; }
    qint64 entryCount() const { return qint64(mLayout->entries().size()); }
    /** Whether a read failed because a file changed; errorString() says which. */
    bool hasFailed() const { return mFailed; }
    /** Bytes read ahead of sending for checksums that the cache did not know. */
    qint64 checksumBytes() const;

    /** The current file's bytes not yet given, once its checksum is known and it has settled. */
    Region nextFileRegion() const override;
    /** Moves past bytes of the file sent without reading them; at its end, checks the file. */
    bool skipFileRegion(qint64 bytes) override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 size) override;

private:
    using Entry = FolderLayout::Entry;
    enum class Stage { Entries, Central, End, Done };

    void layOut();
    qint64 localHeaderSize(const Entry& entry) const;
    qint64 centralHeaderSize(const Entry& entry, qint64 offset) const;
    qint64 endRecordsSize() const;
    bool hasLargeSizes(const Entry& entry) const;
    bool hasFarOffset(qint64 offset) const;
    QByteArray localHeader(const Entry& entry, quint32 crc) const;
    QByteArray centralHeader(const Entry& entry, qint64 offset, quint32 crc) const;
    QByteArray endRecords() const;
    bool advance();
    bool startEntry(const Entry& entry);
    bool takeChecksum();
    void slotChecksumReady();
    bool entryReady(quint32 crc);
    bool finishFile();
    void closeFile();
    void stopChecksums();
    bool lookAhead();
    bool expectPosition(qint64 position);
    bool fail(const QString& reason);

    QSharedPointer<const FolderLayout> mLayout;
    ChecksumCache* mChecksums;
    std::vector<qint64> mOffsets;
    std::vector<quint32> mCrcs;
    qint64 mSizeLimit;
    qint64 mCountLimit;
    qint64 mChecksumStep;
    qint64 mChecksumLead;
    qint64 mRegionAgeNsecs;
    qint64 mCentralOffset;
    qint64 mCentralSize;
    qint64 mArchiveSize;
    Stage mStage;
    size_t mIndex;
    int mRootFd;
    int mFd;
    FileIdentity mIdentity;
    std::unique_ptr<ChecksumPass> mPass;
    // Whether the current entry waits for its checksum.
    bool mHashing;
    quint32 mExpectedCrc;
    qint64 mFileLeft;
    quint32 mCrc;
    // Whether the current file may go as a region, and whether some of it went so.
    bool mRegionAllowed;
    bool mSentUnseen;
    bool mSettled;
    QByteArray mPending;
    qsizetype mPendingAt;
    qint64 mProduced;
    qint64 mChecksumBytes;
    bool mFailed;
};

#endif // FILESHARE_ZIPSTREAM_H
