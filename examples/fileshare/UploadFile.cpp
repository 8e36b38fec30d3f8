// SPDX-License-Identifier: MIT
#include "UploadFile.h"

#include "SafeFs.h"
#include "UploadLimits.h"

#include <QDir>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr QLatin1String temporaryPrefix(".fileshare-upload-");

QByteArray nativePath(const QString& path)
{
    return QFile::encodeName(path);
}

// "a/b/name" is the folder "a/b" and the name "name".
std::pair<QString, QByteArray> splitTarget(const QString& target)
{
    const qsizetype slash = target.lastIndexOf(QLatin1Char('/'));
    return { slash < 0 ? QString() : target.left(slash), nativePath(target.mid(slash + 1)) };
}

} // namespace

UploadFile::UploadFile(const FileStore& store, const QString& target, QObject* parent)
    : QFile(parent),
      mRoot(store.sharedRoot()),
      mTarget(target),
      mDevice(0),
      mInode(0),
      mWritten(0),
      mLength(0),
      mCommitted(false),
      mRefused(false),
      mOutOfSpace(false)
{
    if (!mRoot || !mRoot->isValid())
        return;
    // A file being replaced keeps its permissions; a new one gets the usual 0666 less the umask.
    const auto [folderPath, name] = splitTarget(target);
    std::optional<struct stat> replaced;
    if (const Descriptor folder = store.openFolder(folderPath, false); folder.isValid())
        replaced = SafeFs::statAt(folder.get(), name);
    const bool replaces = replaced && S_ISREG(replaced->st_mode);
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QByteArray temporary =
                nativePath(temporaryPrefix
                           + QString::number(QRandomGenerator::system()->generate64(), 16)
                                     .rightJustified(16, QLatin1Char('0')));
        const int fd = openat(mRoot->get(), temporary.constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            return;
        mTemporary = temporary;
        struct stat own;
        if (fstat(fd, &own) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0
            || (replaces && fchmod(fd, replaced->st_mode & 07777) != 0)
            || !open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered,
                     QFileDevice::AutoCloseHandle)) {
            if (!isOpen())
                ::close(fd);
            discard();
            return;
        }
        mDevice = own.st_dev;
        mInode = own.st_ino;
        return;
    }
}

UploadFile::~UploadFile()
{
    discard();
}

void UploadFile::setReservation(std::shared_ptr<SpaceReservation> reservation)
{
    mReservation = std::move(reservation);
}

void UploadFile::finishWriting()
{
    if (!isOpen())
        return;
    if (!trim()) {
        discard();
        return;
    }
    close();
}

// The file is cut to what was written since only once, when it is closed or committed: a
// part that rewrites it costs a seek, not a truncation.
bool UploadFile::restart()
{
    if (mRefused || mTemporary.isEmpty())
        return false;
    if (!isOpen()) {
        // Closed by finishWriting(): the same file again, or nothing.
        Descriptor reopened(openat(mRoot->get(), mTemporary.constData(),
                                   O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        if (!reopened.isValid() || fstat(reopened.get(), &st) != 0 || st.st_dev != mDevice
            || st.st_ino != mInode || flock(reopened.get(), LOCK_EX | LOCK_NB) != 0
            || !open(reopened.get(), QIODevice::WriteOnly | QIODevice::Unbuffered,
                     QFileDevice::AutoCloseHandle))
            return false;
        reopened.release();
        mLength = qint64(st.st_size);
        mWritten = 0;
        return true;
    }
    if (::lseek(handle(), 0, SEEK_SET) != 0)
        return false;
    mLength = std::max(mLength, mWritten);
    mWritten = 0;
    return true;
}

bool UploadFile::trim()
{
    if (!isOpen() || mLength <= mWritten)
        return true;
    if (ftruncate(handle(), off_t(mWritten)) != 0)
        return false;
    mLength = mWritten;
    return true;
}

void UploadFile::refuse()
{
    mRefused = true;
    // The descriptor stays until the stream that writes here gives up, the blocks do not.
    if (isOpen() && ftruncate(handle(), 0) != 0)
        close();
    if (!mCommitted && !mTemporary.isEmpty() && mRoot)
        unlinkat(mRoot->get(), mTemporary.constData(), 0);
    mTemporary.clear();
    mReservation.reset();
}

void UploadFile::discard()
{
    if (isOpen())
        close();
    if (!mCommitted && !mTemporary.isEmpty() && mRoot)
        unlinkat(mRoot->get(), mTemporary.constData(), 0);
    mTemporary.clear();
    mReservation.reset();
}

qint64 UploadFile::writeData(const char* data, qint64 length)
{
    if (mRefused || mTemporary.isEmpty())
        return -1;
    if (mReservation && !mReservation->consume(length)) {
        mOutOfSpace = true;
        setErrorString(QStringLiteral("not enough free space"));
        return -1;
    }
    qint64 done = 0;
    while (done < length) {
        const ssize_t n = ::write(handle(), data + done, size_t(length - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            mOutOfSpace = errno == ENOSPC || errno == EDQUOT;
            setErrorString(QString::fromLocal8Bit(strerror(errno)));
            return -1;
        }
        done += n;
    }
    mWritten += done;
    return done;
}

UploadFile::Commit UploadFile::commit(const std::optional<QByteArray>& expected,
                                      FileVersion* stored)
{
    if (mTemporary.isEmpty() || mRefused) {
        discard();
        return Commit::Failed;
    }
    // A closed file is opened again by its name, and must still be the one written.
    Descriptor reopened;
    int fd = isOpen() ? handle() : -1;
    if (fd < 0) {
        reopened = Descriptor(openat(mRoot->get(), mTemporary.constData(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        if (!reopened.isValid() || fstat(reopened.get(), &st) != 0 || st.st_dev != mDevice
            || st.st_ino != mInode) {
            discard();
            return Commit::Failed;
        }
        fd = reopened.get();
    }
    // Durable before it is visible: after a crash the target is the old file or the new one
    // whole, never a name for bytes that did not reach the disk.
    if (!trim() || fsync(fd) != 0) {
        discard();
        return Commit::Failed;
    }
    // Uploads of whole folders come file by file, and the folders on the way come with the
    // first file that is stored there: a refused or broken upload leaves none behind.
    const auto [folderPath, name] = splitTarget(mTarget);
    const Descriptor folder =
            SafeFs::openFolder(mRoot->get(), SafeFs::elementsOf(folderPath), true);
    if (!folder.isValid()) {
        const bool moved = errno == ELOOP || errno == ENOTDIR;
        discard();
        return moved ? Commit::NotShared : Commit::Failed;
    }
    int renamed = -1;
    if (expected) {
        // Everything runs on one thread, so no other upload of this server commits between
        // this check and the rename below.
        const std::optional<FileVersion> now = FileVersion::at(folder.get(), name);
        if (!now || now->etag() != *expected) {
            discard();
            return Commit::Conflict;
        }
        renamed = renameat(mRoot->get(), mTemporary.constData(), folder.get(), name.constData());
    } else {
        // The kernel refuses a target that exists by now, however it came there.
        renamed = SafeFs::renameNoReplace(mRoot->get(), mTemporary, folder.get(), name);
        if (renamed != 0 && errno == EEXIST) {
            discard();
            return Commit::Conflict;
        }
    }
    if (renamed != 0) {
        discard();
        return Commit::Failed;
    }
    mCommitted = true;
    // The rename keeps the inode and the modification time: the tag of what was written is the
    // tag of the target now.
    if (const std::optional<FileVersion> version = FileVersion::ofDescriptor(fd))
        *stored = *version;
    mTemporary.clear();
    mReservation.reset();
    if (isOpen())
        close();
    return Commit::Stored;
}

bool UploadFile::isTemporaryName(const QString& name)
{
    static const QRegularExpression pattern(
            QRegularExpression::anchoredPattern(temporaryPrefix + QLatin1String("[0-9a-f]{16}")));
    return pattern.match(name).hasMatch();
}

int UploadFile::removeStale(const QString& directory)
{
    int removed = 0;
    const QStringList names =
            QDir(directory).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::NoSort);
    for (const QString& name : names) {
        if (!isTemporaryName(name))
            continue;
        const QByteArray path = nativePath(QDir(directory).filePath(name));
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            continue;
        struct stat opened;
        struct stat named;
        // Only a regular file that no upload holds, and still the one at that name.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &opened) == 0
            && lstat(path.constData(), &named) == 0 && S_ISREG(opened.st_mode)
            && opened.st_ino == named.st_ino && opened.st_dev == named.st_dev
            && ::unlink(path.constData()) == 0)
            ++removed;
        ::close(fd);
    }
    return removed;
}
