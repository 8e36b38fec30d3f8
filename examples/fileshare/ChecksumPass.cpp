// SPDX-License-Identifier: MIT
#include "ChecksumPass.h"

#include "SafeFs.h"

#include <QMutexLocker>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

#include <fcntl.h>
#include <libdeflate.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr qint64 defaultStep = 256 * 1024;
constexpr qint64 maxStep = 4 * 1024 * 1024;
// Far enough ahead that the next files' checksums are known before the archive reaches them
// at the rate of a local download, near enough that they are still in the page cache when
// they are sent.
constexpr qint64 defaultLead = 256 * 1024 * 1024;
// Results wait in a queue until the archive takes them: a folder of tiny files must not fill
// it with the whole layout.
constexpr size_t maxFilesAhead = 1024;

} // namespace

size_t qHash(const FileIdentity& identity, size_t seed)
{
    return qHashMulti(seed, identity.device, identity.inode, identity.size, identity.modifiedNsecs,
                      identity.changedNsecs);
}

std::optional<quint32> ChecksumCache::find(const FileIdentity& identity, bool* settled) const
{
    const QMutexLocker lock(&mMutex);
    const auto found = mChecksums.constFind(identity);
    if (found == mChecksums.constEnd())
        return std::nullopt;
    if (settled)
        *settled = found->settled;
    return found->crc;
}

void ChecksumCache::insert(const FileIdentity& identity, quint32 crc, bool settled)
{
    const QMutexLocker lock(&mMutex);
    if (mChecksums.size() >= mMaxEntries && !mChecksums.contains(identity))
        mChecksums.clear();
    mChecksums.insert(identity, Known{ crc, settled });
}

void ChecksumCache::remove(const FileIdentity& identity)
{
    const QMutexLocker lock(&mMutex);
    mChecksums.remove(identity);
}

qsizetype ChecksumCache::size() const
{
    const QMutexLocker lock(&mMutex);
    return mChecksums.size();
}

namespace ArchiveFile {

// libdeflate's CRC-32 uses the processor's carry-less multiplication where it has it, several
// times zlib's rate.
quint32 crc32Of(quint32 crc, const char* bytes, qint64 size)
{
    return quint32(libdeflate_crc32(crc, bytes, size_t(size)));
}

qint64 nsecsOf(const struct timespec& time)
{
    return qint64(time.tv_sec) * 1000000000 + time.tv_nsec;
}

bool settledFor(const struct stat& st, qint64 ageNsecs)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const qint64 latest = std::max(nsecsOf(st.st_mtim), nsecsOf(st.st_ctim));
    return nsecsOf(now) - latest >= ageNsecs;
}

FileIdentity identityOf(const struct stat& st)
{
    FileIdentity identity;
    identity.device = quint64(st.st_dev);
    identity.inode = quint64(st.st_ino);
    identity.size = qint64(st.st_size);
    identity.modifiedNsecs = nsecsOf(st.st_mtim);
    identity.changedNsecs = nsecsOf(st.st_ctim);
    return identity;
}

// Kernels before 5.6 have no openat2(); there each folder on the way is opened in turn, none
// through a link.
int openBeneath(int rootFd, const QByteArray& path)
{
    constexpr int fileFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = fileFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const int fd = int(syscall(SYS_openat2, rootFd, path.constData(), &how, sizeof how));
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
        return fd;
    QList<QByteArray> folders = path.split('/');
    const QByteArray name = folders.takeLast();
    const Descriptor folder = SafeFs::openFolder(rootFd, folders, false);
    return folder.isValid() ? openat(folder.get(), name.constData(), fileFlags) : -1;
}

} // namespace ArchiveFile

ChecksumPass::ChecksumPass(const FolderLayout& layout, const std::vector<qint64>& offsets,
                           int rootFd, ChecksumCache* cache, QObject* parent)
    : QObject(parent),
      mLayout(layout),
      mOffsets(offsets),
      mRootFd(rootFd),
      mCache(cache),
      mStep(defaultStep),
      mLead(defaultLead),
      mRegionAgeNsecs(0),
      mBytesRead(0),
      mCancelled(false),
      mPassWaits(false),
      mArchiveIndex(0),
      mArchiveProduced(0)
{ }

// The thread reads by the archive's descriptors and cache: it must be gone before they are.
// Posted signals it left behind go with the object.
ChecksumPass::~ChecksumPass()
{
    {
        const QMutexLocker lock(&mMutex);
        mCancelled = true;
        mMoved.wakeAll();
    }
    if (mThread)
        mThread->wait();
}

void ChecksumPass::setStep(qint64 bytes)
{
    mStep = std::clamp<qint64>(bytes, 1, maxStep);
}

void ChecksumPass::setLead(qint64 bytes)
{
    mLead = std::max<qint64>(0, bytes);
}

void ChecksumPass::setRegionAge(qint64 nsecs)
{
    mRegionAgeNsecs = nsecs;
}

void ChecksumPass::start()
{
    mThread.reset(QThread::create([this]() { run(); }));
    mThread->setObjectName(QStringLiteral("zip checksums"));
    mThread->start();
}

void ChecksumPass::setPosition(size_t index, qint64 produced)
{
    const QMutexLocker lock(&mMutex);
    mArchiveIndex = index;
    mArchiveProduced = produced;
    if (mPassWaits) {
        mPassWaits = false;
        mMoved.wakeAll();
    }
}

std::optional<ChecksumPass::Result> ChecksumPass::take(size_t index)
{
    const QMutexLocker lock(&mMutex);
    while (!mResults.empty() && mResults.front().index < index)
        mResults.pop_front();
    if (!mResults.empty() && mResults.front().index == index) {
        Result result = mResults.front();
        mResults.pop_front();
        mAwaited.reset();
        return result;
    }
    // The file waited for is read whole, whatever the lead.
    mAwaited = index;
    mArchiveIndex = std::max(mArchiveIndex, index);
    if (mPassWaits) {
        mPassWaits = false;
        mMoved.wakeAll();
    }
    return std::nullopt;
}

// --- The thread ---

void ChecksumPass::run()
{
    const std::vector<FolderLayout::Entry>& entries = mLayout.entries();
    QByteArray buffer;
    for (size_t index = 0; index < entries.size(); ++index) {
        const FolderLayout::Entry& entry = entries[index];
        if (entry.directory || entry.size == 0)
            continue;
        if (waitForRoom(index, 0) <= 0)
            return;
        Result result;
        result.index = index;
        if (!hashFile(index, &result, &buffer))
            return;
        deliver(result);
    }
}

// The same checks as the archive's own, so that a file it will refuse is not read; the archive
// makes them again when the file's turn comes, and tells what it finds.
bool ChecksumPass::hashFile(size_t index, Result* result, QByteArray* buffer)
{
    const FolderLayout::Entry& entry = mLayout.entries().at(index);
    const Descriptor fd(ArchiveFile::openBeneath(mRootFd, mLayout.name(entry)));
    struct stat st;
    if (!fd.isValid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)
        || qint64(st.st_size) != entry.size
        || ArchiveFile::nsecsOf(st.st_mtim) != entry.modifiedNsecs) {
        result->outcome = Result::Outcome::Unreadable;
        return true;
    }
    result->identity = ArchiveFile::identityOf(st);
    result->settled = ArchiveFile::settledFor(st, mRegionAgeNsecs);
    bool cachedSettled = false;
    if (const std::optional<quint32> known =
                mCache ? mCache->find(result->identity, &cachedSettled) : std::nullopt) {
        result->crc = *known;
        // A checksum taken while the file was still young may be of bytes it no longer has.
        result->settled = result->settled && cachedSettled;
        return true;
    }
    if (buffer->size() < std::min(mStep, entry.size))
        buffer->resize(std::min(mStep, entry.size));
    quint32 crc = 0;
    qint64 hashed = 0;
    while (hashed < entry.size) {
        const qint64 room = waitForRoom(index, hashed);
        if (room <= 0)
            return false;
        const qint64 want = std::min({ room, entry.size - hashed, qint64(buffer->size()) });
        const ssize_t got = ::pread(fd.get(), buffer->data(), size_t(want), off_t(hashed));
        if (got <= 0) {
            result->outcome = Result::Outcome::Shorter;
            return true;
        }
        crc = ArchiveFile::crc32Of(crc, buffer->constData(), got);
        hashed += got;
        mBytesRead.fetch_add(got, std::memory_order_relaxed);
    }
    result->crc = crc;
    return true;
}

// How many bytes of entry @a index from @a at the lead allows now, waiting until it allows
// some; 0 once the pass is cancelled.
qint64 ChecksumPass::waitForRoom(size_t index, qint64 at)
{
    QMutexLocker lock(&mMutex);
    for (;;) {
        if (mCancelled)
            return 0;
        if (index <= mArchiveIndex)
            return std::numeric_limits<qint64>::max();
        if (index < mArchiveIndex + maxFilesAhead) {
            const qint64 room = mArchiveProduced + mLead - (mOffsets[index] + at);
            if (room > 0)
                return room;
        }
        mPassWaits = true;
        mMoved.wait(&mMutex);
    }
}

// Posted under the lock, so that a destructor waiting for it cannot be past its start.
void ChecksumPass::deliver(const Result& result)
{
    const QMutexLocker lock(&mMutex);
    if (mCancelled)
        return;
    mResults.push_back(result);
    if (mAwaited == result.index) {
        mAwaited.reset();
        QMetaObject::invokeMethod(this, &ChecksumPass::signalReady, Qt::QueuedConnection);
    }
}
