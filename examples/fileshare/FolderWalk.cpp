// SPDX-License-Identifier: MIT
#include "FolderWalk.h"

#include "FileStore.h"

#include <QFile>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int defaultStepSize = 256;
constexpr qint64 defaultMemoryLimit = qint64(64) << 20;
// Names are a 16-bit field of the zip format.
constexpr qsizetype maxNameBytes = 0xffff;
// Every level holds an open folder while the walk is inside it.
constexpr size_t maxDepth = 128;
// A folder changed within this time of the walk may change again without its time moving.
constexpr qint64 settleNsecs = qint64(2) * 1000000000;

qint64 nsecsOf(const struct timespec& time)
{
    return qint64(time.tv_sec) * 1000000000 + time.tv_nsec;
}

qint64 nowNsecs()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return nsecsOf(now);
}

} // namespace

// One folder on the way down: the names it holds, read first and sorted, then looked at one by
// one, each subfolder entered as soon as its turn comes.
struct FolderWalk::Frame
{
    DIR* dir = nullptr;
    QByteArray prefix;
    // The names one after another, each ended by a zero byte, and where each one starts.
    QByteArray names;
    std::vector<quint32> starts;
    size_t next = 0;
    bool listed = false;

    qint64 memoryBytes() const { return names.size() + qint64(starts.size() * sizeof(quint32)); }
};

qint64 FolderLayout::memoryBytes() const
{
    return qint64(mEntries.capacity() * sizeof(Entry)) + mNames.capacity();
}

FolderWalk::FolderWalk(const QString& directory, QSharedPointer<const FolderLayout> previous,
                       quint64 changeCount, QObject* parent)
    : QObject(parent),
      mDirectory(directory),
      mPrevious(std::move(previous)),
      mChecked(0),
      mRootFd(-1),
      mStepSize(defaultStepSize),
      mMemoryLimit(defaultMemoryLimit),
      mPendingBytes(0),
      mStartNsecs(0),
      mChangeCount(changeCount),
      mStarted(false),
      mFinished(false),
      mOk(false),
      mReused(false)
{ }

FolderWalk::~FolderWalk()
{
    for (Frame& frame : mStack)
        closedir(frame.dir);
    if (mRootFd >= 0)
        ::close(mRootFd);
}

void FolderWalk::setStepSize(int entries)
{
    mStepSize = std::max(1, entries);
}

void FolderWalk::setMemoryLimit(qint64 bytes)
{
    mMemoryLimit = bytes;
}

// Even a layout found at once is handed over from the event loop, so that a handler never
// runs inside start().
void FolderWalk::start()
{
    if (std::exchange(mStarted, true))
        return;
    QTimer::singleShot(0, this, &FolderWalk::step);
}

// Each pass ends either by queueing the next one or by signalDone(), which comes last: its
// handler may delete the walk.
void FolderWalk::step()
{
    if (mFinished)
        return;
    if (mRootFd < 0) {
        mRootFd = ::open(QFile::encodeName(mDirectory).constData(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (mRootFd < 0)
            stop(false, QStringLiteral("cannot list %1").arg(mDirectory));
        else if (!mPrevious || mPrevious->root() != mDirectory)
            restart();
    }
    int budget = mStepSize;
    while (!mFinished && budget > 0) {
        if (mPrevious)
            checkStep(&budget);
        else
            walkStep(&budget);
    }
    if (mFinished)
        Q_EMIT signalDone(mOk);
    else
        QTimer::singleShot(0, this, &FolderWalk::step);
}

// The earlier layout stands as long as every folder in it is the same folder with the same
// time: adding, removing or renaming anything in a folder moves its time.
void FolderWalk::checkStep(int* budget)
{
    const auto same = [](const struct stat& st, qint64 modified, quint64 inode) {
        return S_ISDIR(st.st_mode) && nsecsOf(st.st_mtim) == modified
                && quint64(st.st_ino) == inode;
    };
    struct stat st;
    if (mChecked == 0) {
        if (fstat(mRootFd, &st) != 0
            || !same(st, mPrevious->mRootModifiedNsecs, mPrevious->mRootInode)) {
            restart();
            return;
        }
    }
    const std::vector<FolderLayout::Entry>& entries = mPrevious->entries();
    while (mChecked < entries.size() && *budget > 0) {
        const FolderLayout::Entry& entry = entries[mChecked++];
        if (!entry.directory)
            continue;
        --*budget;
        QByteArray path = mPrevious->name(entry);
        path.chop(1);
        if (fstatat(mRootFd, path.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0
            || !same(st, entry.modifiedNsecs, entry.inode)) {
            restart();
            return;
        }
    }
    if (mChecked < entries.size())
        return;
    mReused = true;
    mLayout = mPrevious;
    stop(true);
}

void FolderWalk::restart()
{
    mPrevious.reset();
    mFresh.reset(new FolderLayout);
    mFresh->mRoot = mDirectory;
    mFresh->mChangeCount = mChangeCount;
    mFresh->mSettled = true;
    mStartNsecs = nowNsecs();
    const int fd = ::dup(mRootFd);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0)
            ::close(fd);
        stop(false, QStringLiteral("cannot list %1").arg(mDirectory));
        return;
    }
    mFresh->mRootModifiedNsecs = nsecsOf(st.st_mtim);
    mFresh->mRootInode = quint64(st.st_ino);
    mFresh->mSettled = mStartNsecs - nsecsOf(st.st_mtim) > settleNsecs;
    if (!enter(fd, QByteArray()))
        stop(false, QStringLiteral("cannot list %1").arg(mDirectory));
}

// Takes over @a fd, an open folder whose entries are named @a prefix + name.
bool FolderWalk::enter(int fd, const QByteArray& prefix)
{
    DIR* dir = fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    Frame frame;
    frame.dir = dir;
    frame.prefix = prefix;
    mStack.push_back(std::move(frame));
    return true;
}

void FolderWalk::walkStep(int* budget)
{
    while (!mStack.empty() && *budget > 0) {
        Frame& frame = mStack.back();
        --*budget;
        if (!frame.listed) {
            errno = 0;
            const dirent* item = readdir(frame.dir);
            if (item) {
                // Hidden names cover "." and ".."; names that are not UTF-8 are not valid.
                if (FileStore::isValidName(QFile::decodeName(item->d_name))) {
                    const qint64 before = frame.memoryBytes();
                    frame.starts.push_back(quint32(frame.names.size()));
                    frame.names.append(item->d_name, qsizetype(std::strlen(item->d_name)) + 1);
                    mPendingBytes += frame.memoryBytes() - before;
                }
            } else if (errno != 0) {
                stop(false, QStringLiteral("cannot list %1").arg(QString::fromUtf8(frame.prefix)));
                return;
            } else {
                // Byte order of UTF-8 is the order of code points.
                const char* names = frame.names.constData();
                std::sort(frame.starts.begin(), frame.starts.end(), [names](quint32 a, quint32 b) {
                    return std::strcmp(names + a, names + b) < 0;
                });
                frame.listed = true;
            }
        } else if (frame.next < frame.starts.size()) {
            const QByteArray name(frame.names.constData() + frame.starts[frame.next++]);
            // May push a frame, which leaves the reference behind.
            if (!addEntry(frame, name))
                return;
        } else {
            mPendingBytes -= frame.memoryBytes();
            closedir(frame.dir);
            mStack.pop_back();
        }
        if (mFresh->memoryBytes() + mPendingBytes > mMemoryLimit) {
            stop(false, QStringLiteral("too many entries to archive"));
            return;
        }
    }
    if (!mStack.empty())
        return;
    mFresh->mEntries.shrink_to_fit();
    mFresh->mNames.squeeze();
    mLayout = mFresh;
    stop(true);
}

bool FolderWalk::addEntry(Frame& frame, const QByteArray& local)
{
    const int parent = dirfd(frame.dir);
    struct stat st;
    if (fstatat(parent, local.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return true;
    FolderLayout::Entry entry;
    QByteArray path = frame.prefix + local;
    int fd = -1;
    if (S_ISDIR(st.st_mode)) {
        path += '/';
        if (path.size() > maxNameBytes)
            return true;
        // The folder's own time comes from the folder opened, before a name of it is read:
        // a change while it is listed leaves a newer time than the one kept.
        fd = openat(parent, local.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                stop(false, QStringLiteral("too many folders open"));
                return false;
            }
            return true;
        }
        if (fstat(fd, &st) != 0) {
            ::close(fd);
            return true;
        }
        entry.directory = true;
    } else if (S_ISREG(st.st_mode)) {
        if (path.size() > maxNameBytes || faccessat(parent, local.constData(), R_OK, 0) != 0)
            return true;
        entry.size = qint64(st.st_size);
        entry.executable = (st.st_mode & S_IXUSR) != 0;
    } else {
        return true;
    }
    entry.modifiedNsecs = nsecsOf(st.st_mtim);
    entry.inode = quint64(st.st_ino);
    entry.nameOffset = quint32(mFresh->mNames.size());
    entry.nameSize = quint16(path.size());
    mFresh->mNames += path;
    mFresh->mEntries.push_back(entry);
    if (!entry.directory)
        return true;
    if (mStartNsecs - entry.modifiedNsecs <= settleNsecs)
        mFresh->mSettled = false;
    if (mStack.size() >= maxDepth) {
        ::close(fd);
        stop(false, QStringLiteral("folders nested too deep"));
        return false;
    }
    if (!enter(fd, path)) {
        stop(false, QStringLiteral("cannot list %1").arg(QString::fromUtf8(path)));
        return false;
    }
    return true;
}

void FolderWalk::stop(bool ok, const QString& error)
{
    if (std::exchange(mFinished, true))
        return;
    mOk = ok;
    mError = error;
    for (Frame& frame : mStack)
        closedir(frame.dir);
    mStack.clear();
    mPrevious.reset();
    mFresh.reset();
}
