// SPDX-License-Identifier: MIT
#include "UploadFile.h"

#include <QDir>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>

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

} // namespace

UploadFile::UploadFile(const QString& directory, const QString& target, QObject* parent)
    : QFile(parent), mTarget(target), mCommitted(false)
{
    // A file being replaced keeps its permissions; a new one gets the usual 0666 less the umask.
    struct stat targetStat;
    const bool replaces = stat(nativePath(target).constData(), &targetStat) == 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QString name = temporaryPrefix
                + QString::number(QRandomGenerator::system()->generate64(), 16)
                          .rightJustified(16, QLatin1Char('0'));
        const QString path = QDir(directory).filePath(name);
        const int fd = ::open(nativePath(path).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            return;
        mPath = path;
        setFileName(path);
        if (flock(fd, LOCK_EX | LOCK_NB) != 0
            || (replaces && fchmod(fd, targetStat.st_mode & 07777) != 0)
            || !open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
            if (!isOpen())
                ::close(fd);
            discard();
        }
        return;
    }
}

UploadFile::~UploadFile()
{
    discard();
}

void UploadFile::discard()
{
    if (isOpen())
        close();
    if (!mCommitted && !mPath.isEmpty())
        ::unlink(nativePath(mPath).constData());
    mPath.clear();
}

UploadFile::Commit UploadFile::commit(const std::optional<QByteArray>& expected,
                                      FileVersion* stored)
{
    // Durable before it is visible: after a crash the target is the old file or the new one
    // whole, never a name for bytes that did not reach the disk.
    if (!isOpen() || !flush() || fsync(handle()) != 0) {
        discard();
        return Commit::Failed;
    }
    // Everything runs on one thread, so no other upload of this server commits between this
    // check and the rename below.
    const std::optional<FileVersion> now = FileVersion::of(mTarget);
    if ((now ? std::optional<QByteArray>(now->etag()) : std::nullopt) != expected) {
        discard();
        return Commit::Conflict;
    }
    const QByteArray from = nativePath(mPath);
    const QByteArray to = nativePath(mTarget);
    int renamed = -1;
    if (!expected) {
        // A target that appears from elsewhere in the meantime is not overwritten either.
        renamed = renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE);
        if (renamed != 0 && errno == EEXIST) {
            discard();
            return Commit::Conflict;
        }
        // File systems without the flag.
        if (renamed != 0 && (errno == EINVAL || errno == ENOSYS))
            renamed = std::rename(from.constData(), to.constData());
    } else {
        renamed = std::rename(from.constData(), to.constData());
    }
    if (renamed != 0) {
        discard();
        return Commit::Failed;
    }
    mCommitted = true;
    // The rename keeps the inode and the modification time: the tag of what was written is the
    // tag of the target now.
    std::optional<FileVersion> version = FileVersion::ofDescriptor(handle());
    if (!version)
        version = FileVersion::of(mTarget);
    if (version)
        *stored = *version;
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
