// SPDX-License-Identifier: MIT
#include "ZipStream.h"

#include "FileStore.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Record signatures and field values of the zip format.
constexpr quint32 localHeaderSignature = 0x04034b50;
constexpr quint32 descriptorSignature = 0x08074b50;
constexpr quint32 centralHeaderSignature = 0x02014b50;
constexpr quint32 zip64EndSignature = 0x06064b50;
constexpr quint32 zip64LocatorSignature = 0x07064b50;
constexpr quint32 endSignature = 0x06054b50;
constexpr quint16 zip64ExtraId = 0x0001;
// Bit 3: CRC and sizes follow the data; bit 11: names are UTF-8.
constexpr quint16 flagDescriptor = 0x0008;
constexpr quint16 flagUtf8 = 0x0800;
constexpr quint16 versionPlain = 20;
constexpr quint16 versionZip64 = 45;
// Made on Unix, so that readers take the mode from the upper half of the external attributes.
constexpr quint16 versionMadeBy = (3 << 8) | versionZip64;
constexpr quint16 dosDirectory = 0x10;
constexpr qint64 max16 = 0xffff;
constexpr qint64 max32 = 0xffffffff;

constexpr std::array<quint32, 256> crcTable = [] {
    std::array<quint32, 256> table{};
    for (quint32 n = 0; n < 256; ++n) {
        quint32 c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xedb88320 ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}();

// The running value is kept inverted between calls; start with 0, finish with the result.
quint32 updateCrc(quint32 crc, const char* data, qint64 size)
{
    quint32 c = ~crc;
    const auto* bytes = reinterpret_cast<const uchar*>(data);
    for (qint64 i = 0; i < size; ++i)
        c = crcTable[(c ^ bytes[i]) & 0xff] ^ (c >> 8);
    return ~c;
}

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

// DOS time counts local time in two-second steps from 1980 to 2107; anything outside is
// clamped to an end.
void toDosTime(const QDateTime& modified, quint16* time, quint16* date)
{
    const QDateTime local = modified.toLocalTime();
    const QDate day = local.date();
    const QTime clock = local.time();
    if (!local.isValid() || day.year() < 1980) {
        *time = 0;
        *date = (1 << 5) | 1;
    } else if (day.year() > 2107) {
        *time = (23 << 11) | (59 << 5) | 29;
        *date = (127 << 9) | (12 << 5) | 31;
    } else {
        *time = quint16((clock.hour() << 11) | (clock.minute() << 5) | (clock.second() / 2));
        *date = quint16(((day.year() - 1980) << 9) | (day.month() << 5) | day.day());
    }
}

quint32 unixMode(const QFileInfo& info)
{
    if (info.isDir())
        return 040755;
    return info.permission(QFileDevice::ExeOwner) ? 0100755 : 0100644;
}

} // namespace

ZipStream::ZipStream(const QString& directory, QObject* parent)
    : QIODevice(parent),
      mRoot(directory),
      mSizeLimit(max32),
      mCountLimit(max16),
      mCentralOffset(0),
      mCentralSize(0),
      mArchiveSize(0),
      mStage(Stage::Done),
      mIndex(0),
      mFileLeft(0),
      mCrc(0),
      mPendingAt(0),
      mProduced(0),
      mFailed(false)
{ }

ZipStream::~ZipStream()
{
    close();
}

void ZipStream::setZip64Limits(qint64 sizeLimit, qint64 countLimit)
{
    mSizeLimit = std::clamp<qint64>(sizeLimit, 1, max32);
    mCountLimit = std::clamp<qint64>(countLimit, 1, max16);
}

bool ZipStream::open(OpenMode mode)
{
    if ((mode & ReadWrite) != ReadOnly) {
        setErrorString(QStringLiteral("a zip stream is read-only"));
        return false;
    }
    const QFileInfo root(mRoot);
    if (!root.isDir() || !root.isReadable()) {
        setErrorString(QStringLiteral("cannot list %1").arg(mRoot));
        return false;
    }
    mEntries.clear();
    collect(root.absoluteFilePath(), QString());
    layOut();
    mStage = Stage::Entries;
    mIndex = 0;
    mFileLeft = 0;
    mPending.clear();
    mPendingAt = 0;
    mProduced = 0;
    mFailed = false;
    // Unbuffered: every read goes to readData(), which fills the caller's buffer directly.
    return QIODevice::open(ReadOnly | Unbuffered);
}

void ZipStream::close()
{
    mFile.close();
    QIODevice::close();
}

qint64 ZipStream::bytesAvailable() const
{
    // Every byte is there to be made, as far as the event loop is concerned: a local file never
    // keeps a read waiting for long.
    if (mFailed || !isOpen())
        return 0;
    return mArchiveSize - mProduced + QIODevice::bytesAvailable();
}

// --- Layout ---

// Depth-first in name order, each folder before its contents.
void ZipStream::collect(const QString& directory, const QString& prefix)
{
    QFileInfoList infos = QDir(directory).entryInfoList(
            QDir::Dirs | QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
            QDir::NoSort);
    std::sort(infos.begin(), infos.end(),
              [](const QFileInfo& a, const QFileInfo& b) { return a.fileName() < b.fileName(); });
    for (const QFileInfo& info : qAsConst(infos)) {
        if (!FileStore::isValidName(info.fileName()) || info.isSymLink() || !info.isReadable())
            continue;
        if (!info.isDir() && !info.isFile())
            continue;
        Entry entry;
        entry.path = info.absoluteFilePath();
        entry.directory = info.isDir();
        const QString name =
                prefix + info.fileName() + (entry.directory ? QStringLiteral("/") : QString());
        entry.name = name.toUtf8();
        // The name length is a 16-bit field.
        if (entry.name.size() > max16)
            continue;
        entry.size = entry.directory ? 0 : info.size();
        entry.mode = unixMode(info);
        toDosTime(info.lastModified(), &entry.dosTime, &entry.dosDate);
        mEntries.append(entry);
        if (entry.directory)
            collect(entry.path, name);
    }
}

// The records are sized by building them: the layout and the bytes written come from the same
// functions, so that the announced length is the length produced.
void ZipStream::layOut()
{
    qint64 offset = 0;
    for (Entry& entry : mEntries) {
        entry.offset = offset;
        offset += localHeader(entry).size() + entry.size;
        if (!entry.directory)
            offset += dataDescriptor(entry).size();
    }
    mCentralOffset = offset;
    mCentralSize = 0;
    for (const Entry& entry : qAsConst(mEntries))
        mCentralSize += centralHeader(entry).size();
    mArchiveSize = mCentralOffset + mCentralSize + endRecords().size();
}

bool ZipStream::hasLargeSizes(const Entry& entry) const
{
    return entry.size >= mSizeLimit;
}

bool ZipStream::hasFarOffset(const Entry& entry) const
{
    return entry.offset >= mSizeLimit;
}

// --- Records ---

QByteArray ZipStream::localHeader(const Entry& entry) const
{
    const bool large = hasLargeSizes(entry);
    QByteArray out;
    put32(&out, localHeaderSignature);
    put16(&out, large ? versionZip64 : versionPlain);
    put16(&out, entry.directory ? flagUtf8 : flagUtf8 | flagDescriptor);
    put16(&out, 0); // stored
    put16(&out, entry.dosTime);
    put16(&out, entry.dosDate);
    // CRC and sizes come in the data descriptor; a ZIP64 entry says so here and leaves its
    // 8-byte sizes zero as well.
    put32(&out, 0);
    put32(&out, large ? max32 : 0);
    put32(&out, large ? max32 : 0);
    put16(&out, entry.name.size());
    put16(&out, large ? 20 : 0);
    out += entry.name;
    if (large) {
        put16(&out, zip64ExtraId);
        put16(&out, 16);
        put64(&out, 0);
        put64(&out, 0);
    }
    return out;
}

// Readers take 8-byte sizes here exactly when the local header has a ZIP64 field.
QByteArray ZipStream::dataDescriptor(const Entry& entry) const
{
    QByteArray out;
    put32(&out, descriptorSignature);
    put32(&out, entry.crc);
    if (hasLargeSizes(entry)) {
        put64(&out, entry.size);
        put64(&out, entry.size);
    } else {
        put32(&out, entry.size);
        put32(&out, entry.size);
    }
    return out;
}

QByteArray ZipStream::centralHeader(const Entry& entry) const
{
    const bool large = hasLargeSizes(entry);
    const bool far = hasFarOffset(entry);
    QByteArray extra;
    if (large || far) {
        put16(&extra, zip64ExtraId);
        put16(&extra, (large ? 16 : 0) + (far ? 8 : 0));
        if (large) {
            put64(&extra, entry.size);
            put64(&extra, entry.size);
        }
        if (far)
            put64(&extra, entry.offset);
    }
    QByteArray out;
    put32(&out, centralHeaderSignature);
    put16(&out, versionMadeBy);
    put16(&out, large || far ? versionZip64 : versionPlain);
    put16(&out, entry.directory ? flagUtf8 : flagUtf8 | flagDescriptor);
    put16(&out, 0);
    put16(&out, entry.dosTime);
    put16(&out, entry.dosDate);
    put32(&out, entry.crc);
    put32(&out, large ? max32 : entry.size);
    put32(&out, large ? max32 : entry.size);
    put16(&out, entry.name.size());
    put16(&out, extra.size());
    put16(&out, 0); // comment
    put16(&out, 0); // disk
    put16(&out, 0); // internal attributes
    put32(&out, (quint32(entry.mode) << 16) | (entry.directory ? dosDirectory : 0));
    put32(&out, far ? max32 : entry.offset);
    out += entry.name;
    out += extra;
    return out;
}

QByteArray ZipStream::endRecords() const
{
    const qint64 count = mEntries.size();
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
            // File bytes go straight into the caller's buffer.
            const qint64 got = mFile.read(data + done, std::min(maxSize - done, mFileLeft));
            if (got <= 0) {
                fail(QStringLiteral("%1 became shorter while it was archived")
                             .arg(QString::fromUtf8(mEntries.at(mIndex).name)));
                return -1;
            }
            mCrc = updateCrc(mCrc, data + done, got);
            mFileLeft -= got;
            done += got;
            mProduced += got;
            if (mFileLeft == 0 && !finishFile(mEntries[mIndex]))
                return -1;
        } else if (mStage == Stage::Done) {
            break;
        } else if (!advance()) {
            return -1;
        }
    }
    return done;
}

qint64 ZipStream::writeData(const char*, qint64)
{
    return -1;
}

// Queues the next records once everything before them is out. Each stage starts where the
// layout put it; a mismatch would make every later offset wrong, so it ends the archive.
bool ZipStream::advance()
{
    mPending.clear();
    mPendingAt = 0;
    switch (mStage) {
    case Stage::Entries:
        if (mIndex < mEntries.size())
            return startEntry(mEntries[mIndex]);
        if (!expectPosition(mCentralOffset))
            return false;
        mStage = Stage::Central;
        mIndex = 0;
        return true;
    case Stage::Central:
        if (mIndex < mEntries.size()) {
            mPending = centralHeader(mEntries.at(mIndex++));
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

bool ZipStream::startEntry(Entry& entry)
{
    if (!expectPosition(entry.offset))
        return false;
    mPending = localHeader(entry);
    if (entry.directory) {
        ++mIndex;
        return true;
    }
    mFile.setFileName(entry.path);
    if (!mFile.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return fail(
                QStringLiteral("%1 cannot be read any more").arg(QString::fromUtf8(entry.name)));
    if (mFile.size() != entry.size)
        return fail(QStringLiteral("%1 changed size").arg(QString::fromUtf8(entry.name)));
    mCrc = 0;
    mFileLeft = entry.size;
    return entry.size > 0 || finishFile(entry);
}

// A file that grew would have more bytes than the archive has room for.
bool ZipStream::finishFile(Entry& entry)
{
    const qint64 size = mFile.size();
    mFile.close();
    if (size != entry.size)
        return fail(QStringLiteral("%1 changed size while it was archived")
                            .arg(QString::fromUtf8(entry.name)));
    entry.crc = mCrc;
    mPending += dataDescriptor(entry);
    ++mIndex;
    return true;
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
    mFile.close();
    setErrorString(reason);
    return false;
}
