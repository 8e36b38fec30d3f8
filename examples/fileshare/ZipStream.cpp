// SPDX-License-Identifier: MIT
#include "ZipStream.h"

#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using ArchiveFile::crc32Of;
using ArchiveFile::identityOf;
using ArchiveFile::nsecsOf;
using ArchiveFile::openBeneath;
using ArchiveFile::settledFor;

namespace {

// Record signatures and field values of the zip format.
constexpr quint32 localHeaderSignature = 0x04034b50;
constexpr quint32 centralHeaderSignature = 0x02014b50;
constexpr quint32 zip64EndSignature = 0x06064b50;
constexpr quint32 zip64LocatorSignature = 0x07064b50;
constexpr quint32 endSignature = 0x06054b50;
constexpr quint16 zip64ExtraId = 0x0001;
// Bit 11: names are UTF-8. CRC and sizes are known before an entry's bytes, so bit 3 (they
// follow the data) stays clear: readers that go from the start take them from the local header.
constexpr quint16 flagUtf8 = 0x0800;
constexpr quint16 versionPlain = 20;
constexpr quint16 versionZip64 = 45;
// Made on Unix, so that readers take the mode from the upper half of the external attributes.
constexpr quint16 versionMadeBy = (3 << 8) | versionZip64;
constexpr quint16 dosDirectory = 0x10;
constexpr qint64 max16 = 0xffff;
constexpr qint64 max32 = 0xffffffff;

void put16(QByteArray* out, qint64 value)
{
    char bytes[2];
    qToLittleEndian(quint16(value), bytes);
    out->append(bytes, 2);
}

void put32(QByteArray* out, qint64 value)
{
    char bytes[4];
    qToLittleEndian(quint32(value), bytes);
    out->append(bytes, 4);
}

void put64(QByteArray* out, qint64 value)
{
    char bytes[8];
    qToLittleEndian(quint64(value), bytes);
    out->append(bytes, 8);
}

// Fixed parts of the records, and the ZIP64 extra field's header.
constexpr qint64 localFixedSize = 30;
constexpr qint64 centralFixedSize = 46;
constexpr qint64 endSize = 22;
constexpr qint64 zip64EndSize = 56 + 20;
constexpr qint64 extraHeaderSize = 4;
// What is read for checksums in one go, and how far ahead of the sending they may run.
constexpr qint64 defaultChecksumStep = 256 * 1024;
constexpr qint64 defaultChecksumLead = 256 * 1024 * 1024;
// Timestamps move in steps of the kernel's clock tick, or of two seconds on FAT: a write within
// one step of the last leaves the times as they were. Files left alone for longer show every
// later write in their change time.
constexpr qint64 defaultRegionAgeMsecs = 2000;

// DOS time counts local time in two-second steps from 1980 to 2107; anything outside is
// clamped to an end.
void toDosTime(qint64 modifiedNsecs, quint16* time, quint16* date)
{
    const time_t secs = time_t(modifiedNsecs / 1000000000);
    struct tm local;
    if (!localtime_r(&secs, &local) || local.tm_year + 1900 < 1980) {
        *time = 0;
        *date = (1 << 5) | 1;
    } else if (local.tm_year + 1900 > 2107) {
        *time = (23 << 11) | (59 << 5) | 29;
        *date = (127 << 9) | (12 << 5) | 31;
    } else {
        *time = quint16((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
        *date = quint16(((local.tm_year + 1900 - 1980) << 9) | ((local.tm_mon + 1) << 5)
                        | local.tm_mday);
    }
}

quint32 unixMode(const FolderLayout::Entry& entry)
{
    if (entry.directory)
        return 040755;
    return entry.executable ? 0100755 : 0100644;
}

} // namespace

ZipStream::ZipStream(QSharedPointer<const FolderLayout> layout, ChecksumCache* checksums,
                     QObject* parent)
    : QIODevice(parent),
      mLayout(std::move(layout)),
      mChecksums(checksums),
      mSizeLimit(max32),
      mCountLimit(max16),
      mChecksumStep(defaultChecksumStep),
      mChecksumLead(defaultChecksumLead),
      mRegionAgeNsecs(defaultRegionAgeMsecs * 1000000),
      mCentralOffset(0),
      mCentralSize(0),
      mArchiveSize(0),
      mStage(Stage::Done),
      mIndex(0),
      mRootFd(-1),
      mFd(-1),
      mHashing(false),
      mExpectedCrc(0),
      mFileLeft(0),
      mCrc(0),
      mRegionAllowed(false),
      mSentUnseen(false),
      mSettled(false),
      mPendingAt(0),
      mProduced(0),
      mChecksumBytes(0),
      mFailed(false)
{
    layOut();
}

ZipStream::~ZipStream()
{
    close();
}

void ZipStream::setZip64Limits(qint64 sizeLimit, qint64 countLimit)
{
    mSizeLimit = std::clamp<qint64>(sizeLimit, 1, max32);
    mCountLimit = std::clamp<qint64>(countLimit, 1, max16);
    layOut();
}

void ZipStream::setChecksumStep(qint64 bytes)
{
    mChecksumStep = std::max<qint64>(1, bytes);
}

void ZipStream::setChecksumLead(qint64 bytes)
{
    mChecksumLead = std::max<qint64>(0, bytes);
}

void ZipStream::setRegionAge(qint64 msecs)
{
    mRegionAgeNsecs = std::max<qint64>(0, msecs) * 1000000;
}

bool ZipStream::open(OpenMode mode)
{
    if ((mode & ReadWrite) != ReadOnly) {
        setErrorString(QStringLiteral("a zip stream is read-only"));
        return false;
    }
    close();
    mRootFd = ::open(QFile::encodeName(mLayout->root()).constData(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (mRootFd < 0) {
        setErrorString(QStringLiteral("cannot list %1").arg(mLayout->root()));
        return false;
    }
    mCrcs.assign(mOffsets.size(), 0);
    mStage = Stage::Entries;
    mIndex = 0;
    mFileLeft = 0;
    mHashing = false;
    mPending.clear();
    mPendingAt = 0;
    mProduced = 0;
    mChecksumBytes = 0;
    mFailed = false;
    // Unbuffered: every read goes to readData(), which fills the caller's buffer directly.
    if (!QIODevice::open(ReadOnly | Unbuffered))
        return false;
    mPass = std::make_unique<ChecksumPass>(*mLayout, mOffsets, mRootFd, mChecksums);
    mPass->setStep(mChecksumStep);
    mPass->setLead(mChecksumLead);
    mPass->setRegionAge(mRegionAgeNsecs);
    connect(mPass.get(), &ChecksumPass::signalReady, this, &ZipStream::slotChecksumReady);
    mPass->start();
    // What comes before the first file is prepared at once.
    while (!mFailed && !mHashing && mPending.isEmpty() && mStage != Stage::Done)
        advance();
    return true;
}

void ZipStream::close()
{
    stopChecksums();
    closeFile();
    if (mRootFd >= 0)
        ::close(mRootFd);
    mRootFd = -1;
    mHashing = false;
    QIODevice::close();
}

qint64 ZipStream::checksumBytes() const
{
    return mPass ? mPass->bytesRead() : mChecksumBytes;
}

qint64 ZipStream::bytesAvailable() const
{
    if (mFailed || !isOpen())
        return 0;
    // While a checksum is being taken, only the records before the entry are ready. Otherwise
    // every byte is there to be made, as far as the event loop is concerned: a local file never
    // keeps a read waiting for long.
    if (mHashing)
        return mPending.size() - mPendingAt;
    return mArchiveSize - mProduced + QIODevice::bytesAvailable();
}

// --- Layout ---

// The offsets and the lengths of the records come from the names and sizes alone; the records
// built later must match them, which expectPosition() checks at every stage.
void ZipStream::layOut()
{
    const std::vector<Entry>& entries = mLayout->entries();
    mOffsets.assign(entries.size(), 0);
    qint64 offset = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        mOffsets[i] = offset;
        offset += localHeaderSize(entries[i]) + entries[i].size;
    }
    mCentralOffset = offset;
    mCentralSize = 0;
    for (size_t i = 0; i < entries.size(); ++i)
        mCentralSize += centralHeaderSize(entries[i], mOffsets[i]);
    mArchiveSize = mCentralOffset + mCentralSize + endRecordsSize();
}

bool ZipStream::hasLargeSizes(const Entry& entry) const
{
    return entry.size >= mSizeLimit;
}

bool ZipStream::hasFarOffset(qint64 offset) const
{
    return offset >= mSizeLimit;
}

qint64 ZipStream::localHeaderSize(const Entry& entry) const
{
    return localFixedSize + entry.nameSize + (hasLargeSizes(entry) ? extraHeaderSize + 16 : 0);
}

qint64 ZipStream::centralHeaderSize(const Entry& entry, qint64 offset) const
{
    const bool large = hasLargeSizes(entry);
    const bool far = hasFarOffset(offset);
    const qint64 extra = large || far ? extraHeaderSize + (large ? 16 : 0) + (far ? 8 : 0) : 0;
    return centralFixedSize + entry.nameSize + extra;
}

qint64 ZipStream::endRecordsSize() const
{
    const bool zip64 = qint64(mLayout->entries().size()) >= mCountLimit
            || mCentralSize >= mSizeLimit || mCentralOffset >= mSizeLimit;
    return endSize + (zip64 ? zip64EndSize : 0);
}

// --- Records ---

QByteArray ZipStream::localHeader(const Entry& entry, quint32 crc) const
{
    const bool large = hasLargeSizes(entry);
    quint16 dosTime = 0, dosDate = 0;
    toDosTime(entry.modifiedNsecs, &dosTime, &dosDate);
    QByteArray out;
    out.reserve(localHeaderSize(entry));
    put32(&out, localHeaderSignature);
    put16(&out, large ? versionZip64 : versionPlain);
    put16(&out, flagUtf8);
    put16(&out, 0); // stored
    put16(&out, dosTime);
    put16(&out, dosDate);
    put32(&out, crc);
    // A ZIP64 entry gives its sizes in the extra field, both of them, as the format asks.
    put32(&out, large ? max32 : entry.size);
    put32(&out, large ? max32 : entry.size);
    put16(&out, entry.nameSize);
    put16(&out, large ? extraHeaderSize + 16 : 0);
    out += mLayout->name(entry);
    if (large) {
        put16(&out, zip64ExtraId);
        put16(&out, 16);
        put64(&out, entry.size);
        put64(&out, entry.size);
    }
    return out;
}

QByteArray ZipStream::centralHeader(const Entry& entry, qint64 offset, quint32 crc) const
{
    const bool large = hasLargeSizes(entry);
    const bool far = hasFarOffset(offset);
    quint16 dosTime = 0, dosDate = 0;
    toDosTime(entry.modifiedNsecs, &dosTime, &dosDate);
    QByteArray extra;
    if (large || far) {
        put16(&extra, zip64ExtraId);
        put16(&extra, (large ? 16 : 0) + (far ? 8 : 0));
        if (large) {
            put64(&extra, entry.size);
            put64(&extra, entry.size);
        }
        if (far)
            put64(&extra, offset);
    }
    QByteArray out;
    out.reserve(centralHeaderSize(entry, offset));
    put32(&out, centralHeaderSignature);
    put16(&out, versionMadeBy);
    put16(&out, large || far ? versionZip64 : versionPlain);
    put16(&out, flagUtf8);
    put16(&out, 0);
    put16(&out, dosTime);
    put16(&out, dosDate);
    put32(&out, crc);
    put32(&out, large ? max32 : entry.size);
    put32(&out, large ? max32 : entry.size);
    put16(&out, entry.nameSize);
    put16(&out, extra.size());
    put16(&out, 0); // comment
    put16(&out, 0); // disk
    put16(&out, 0); // internal attributes
    put32(&out, (quint32(unixMode(entry)) << 16) | (entry.directory ? dosDirectory : 0));
    put32(&out, far ? max32 : offset);
    out += mLayout->name(entry);
    out += extra;
    return out;
}

QByteArray ZipStream::endRecords() const
{
    const qint64 count = qint64(mLayout->entries().size());
    const bool manyEntries = count >= mCountLimit;
    const bool largeDirectory = mCentralSize >= mSizeLimit;
    const bool farDirectory = mCentralOffset >= mSizeLimit;
    QByteArray out;
    if (manyEntries || largeDirectory || farDirectory) {
        put32(&out, zip64EndSignature);
        put64(&out, 44); // the size of the rest of this record
        put16(&out, versionMadeBy);
        put16(&out, versionZip64);
        put32(&out, 0);
        put32(&out, 0);
        put64(&out, count);
        put64(&out, count);
        put64(&out, mCentralSize);
        put64(&out, mCentralOffset);
        put32(&out, zip64LocatorSignature);
        put32(&out, 0);
        put64(&out, mCentralOffset + mCentralSize);
        put32(&out, 1);
    }
    put32(&out, endSignature);
    put16(&out, 0);
    put16(&out, 0);
    put16(&out, manyEntries ? max16 : count);
    put16(&out, manyEntries ? max16 : count);
    put32(&out, largeDirectory ? max32 : mCentralSize);
    put32(&out, farDirectory ? max32 : mCentralOffset);
    put16(&out, 0);
    return out;
}

// --- Reading ---

qint64 ZipStream::readData(char* data, qint64 maxSize)
{
    if (mFailed)
        return -1;
    qint64 done = 0;
    while (done < maxSize) {
        if (mPendingAt < mPending.size()) {
            const qint64 n = std::min<qint64>(maxSize - done, mPending.size() - mPendingAt);
            std::memcpy(data + done, mPending.constData() + mPendingAt, size_t(n));
            mPendingAt += n;
            done += n;
            mProduced += n;
        } else if (mFileLeft > 0) {
            // File bytes go straight into the caller's buffer, read by position: bytes sent as a
            // region moved past part of the file without reading it.
            const qint64 at = mLayout->entries().at(mIndex).size - mFileLeft;
            const ssize_t got = ::pread(mFd, data + done,
                                        size_t(std::min(maxSize - done, mFileLeft)), off_t(at));
            if (got <= 0) {
                fail(QStringLiteral("%1 became shorter while it was archived")
                             .arg(QString::fromUtf8(mLayout->name(mLayout->entries().at(mIndex)))));
                break;
            }
            mCrc = crc32Of(mCrc, data + done, got);
            mFileLeft -= got;
            done += got;
            mProduced += got;
            if (mFileLeft == 0 && !finishFile())
                break;
        } else if (mHashing || mStage == Stage::Done || !advance()) {
            break;
        }
    }
    // What was made before a failure is still given, and the read channel closes: a reader
    // that waits for bytesAvailable() learns that no more will come.
    if (mFailed) {
        if (done == 0)
            return -1;
        Q_EMIT readChannelFinished();
        return done;
    }
    if (!lookAhead())
        return done > 0 ? done : -1;
    if (mPass)
        mPass->setPosition(mIndex, mProduced);
    return done;
}

vesk::FileRegionSource::Region ZipStream::nextFileRegion() const
{
    Region region;
    if (mFailed || !isOpen() || mHashing || mFileLeft <= 0 || !mRegionAllowed)
        return region;
    region.bytesBefore = mPending.size() - mPendingAt;
    region.fileDescriptor = mFd;
    region.offset = mLayout->entries().at(mIndex).size - mFileLeft;
    region.length = mFileLeft;
    return region;
}

bool ZipStream::skipFileRegion(qint64 bytes)
{
    if (bytes == 0)
        return !mFailed;
    if (mFailed || !isOpen() || mHashing || !mRegionAllowed || mPendingAt < mPending.size()
        || bytes < 0 || bytes > mFileLeft) {
        if (!mFailed)
            fail(QStringLiteral("%1 bytes skipped outside a file region").arg(bytes));
        return false;
    }
    mFileLeft -= bytes;
    mProduced += bytes;
    mSentUnseen = true;
    if (mFileLeft == 0 && (!finishFile() || !lookAhead())) {
        Q_EMIT readChannelFinished();
        return false;
    }
    if (mPass)
        mPass->setPosition(mIndex, mProduced);
    return true;
}

qint64 ZipStream::writeData(const char*, qint64)
{
    return -1;
}

// Prepares what comes next once everything before it is given, or the next entry needs its
// checksum first, so that bytesAvailable() never promises bytes that a read cannot give.
bool ZipStream::lookAhead()
{
    while (!mFailed && !mHashing && mPendingAt == mPending.size() && mFileLeft == 0
           && mStage != Stage::Done) {
        if (!advance())
            return false;
    }
    return !mFailed;
}

// Queues the next records once everything before them is out. Each stage starts where the
// layout put it; a mismatch would make every later offset wrong, so it ends the archive.
bool ZipStream::advance()
{
    mPending.clear();
    mPendingAt = 0;
    const std::vector<Entry>& entries = mLayout->entries();
    switch (mStage) {
    case Stage::Entries:
        if (mIndex < entries.size())
            return startEntry(entries[mIndex]);
        if (!expectPosition(mCentralOffset))
            return false;
        // Every checksum is known: the thread is done.
        stopChecksums();
        mStage = Stage::Central;
        mIndex = 0;
        return true;
    case Stage::Central:
        if (mIndex < entries.size()) {
            mPending = centralHeader(entries[mIndex], mOffsets[mIndex], mCrcs[mIndex]);
            ++mIndex;
            return true;
        }
        if (!expectPosition(mCentralOffset + mCentralSize))
            return false;
        mPending = endRecords();
        mStage = Stage::End;
        return true;
    case Stage::End:
        if (!expectPosition(mArchiveSize))
            return false;
        mStage = Stage::Done;
        return true;
    case Stage::Done:
        break;
    }
    return true;
}

// The file must still be the one laid out: a regular file (a named pipe put in its place
// would never end), of the same size and time. Its checksum comes from the pass, which may
// still be reading it.
bool ZipStream::startEntry(const Entry& entry)
{
    if (!expectPosition(mOffsets[mIndex]))
        return false;
    if (entry.directory) {
        mPending = localHeader(entry, 0);
        ++mIndex;
        return true;
    }
    const QByteArray name = mLayout->name(entry);
    mFd = openBeneath(mRootFd, name);
    if (mFd < 0)
        return fail(QStringLiteral("%1 cannot be read any more").arg(QString::fromUtf8(name)));
    struct stat st;
    if (fstat(mFd, &st) != 0 || !S_ISREG(st.st_mode))
        return fail(QStringLiteral("%1 is no longer a regular file").arg(QString::fromUtf8(name)));
    if (qint64(st.st_size) != entry.size)
        return fail(QStringLiteral("%1 changed size").arg(QString::fromUtf8(name)));
    if (nsecsOf(st.st_mtim) != entry.modifiedNsecs)
        return fail(QStringLiteral("%1 changed").arg(QString::fromUtf8(name)));
    mIdentity = identityOf(st);
    mSettled = settledFor(st, mRegionAgeNsecs);
    if (entry.size == 0) {
        mRegionAllowed = false;
        return entryReady(0);
    }
    mHashing = true;
    return takeChecksum();
}

// The checksum must be of the file as it is now: one taken of an earlier version, or of one
// that changed while it was read, would make an archive that lies.
bool ZipStream::takeChecksum()
{
    const std::optional<ChecksumPass::Result> result = mPass->take(mIndex);
    if (!result)
        return true;
    mHashing = false;
    const QString name = QString::fromUtf8(mLayout->name(mLayout->entries().at(mIndex)));
    if (result->outcome == ChecksumPass::Result::Outcome::Shorter)
        return fail(QStringLiteral("%1 became shorter while it was archived").arg(name));
    if (result->outcome != ChecksumPass::Result::Outcome::Ready || result->identity != mIdentity)
        return fail(QStringLiteral("%1 changed while it was archived").arg(name));
    mRegionAllowed = mSettled && result->settled;
    return entryReady(result->crc);
}

void ZipStream::slotChecksumReady()
{
    if (!mHashing || mFailed || !isOpen())
        return;
    if (!takeChecksum() || !lookAhead()) {
        // The stream waits for bytes that will not come; closing the read channel tells it.
        Q_EMIT readChannelFinished();
        return;
    }
    if (!mHashing)
        Q_EMIT readyRead();
}

bool ZipStream::entryReady(quint32 crc)
{
    const Entry& entry = mLayout->entries().at(mIndex);
    mExpectedCrc = crc;
    mCrcs[mIndex] = crc;
    mPending += localHeader(entry, crc);
    mFileLeft = entry.size;
    mCrc = 0;
    mSentUnseen = false;
    return entry.size > 0 || finishFile();
}

// The bytes sent must be those the checksum was taken of, and the file must not have grown
// past the room the archive has for it. Bytes sent as a region were not seen: then the file's
// unchanged times must vouch for them.
bool ZipStream::finishFile()
{
    const Entry& entry = mLayout->entries().at(mIndex);
    struct stat st;
    const bool sameSize = fstat(mFd, &st) == 0 && qint64(st.st_size) == entry.size;
    const bool sameTime = sameSize && nsecsOf(st.st_mtim) == entry.modifiedNsecs
            && (!mSentUnseen || nsecsOf(st.st_ctim) == mIdentity.changedNsecs);
    closeFile();
    const QString name = QString::fromUtf8(mLayout->name(entry));
    if (!sameSize)
        return fail(QStringLiteral("%1 changed size while it was archived").arg(name));
    if (!sameTime || (!mSentUnseen && mCrc != mExpectedCrc)) {
        if (mChecksums)
            mChecksums->remove(mIdentity);
        return fail(QStringLiteral("%1 changed while it was archived").arg(name));
    }
    if (mChecksums && entry.size > 0)
        mChecksums->insert(mIdentity, mExpectedCrc, mSettled);
    ++mIndex;
    return true;
}

void ZipStream::closeFile()
{
    if (mFd >= 0)
        ::close(mFd);
    mFd = -1;
}

void ZipStream::stopChecksums()
{
    if (!mPass)
        return;
    mChecksumBytes = mPass->bytesRead();
    mPass.reset();
}

bool ZipStream::expectPosition(qint64 position)
{
    if (mProduced == position)
        return true;
    return fail(QStringLiteral("archive at byte %1 where %2 was laid out")
                        .arg(QString::number(mProduced), QString::number(position)));
}

bool ZipStream::fail(const QString& reason)
{
    mFailed = true;
    mHashing = false;
    stopChecksums();
    closeFile();
    setErrorString(reason);
    return false;
}
