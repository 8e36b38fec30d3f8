// SPDX-License-Identifier: MIT
#include "SafeFs.h"

#include <QFile>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

// Walks paths below an open directory without following symbolic links, and closes the descriptors
// this takes. elementsOf() splits a relative path into native names, openFolder() opens them one
// after the other, and the folder it returns is the base in which the other functions look up a
// single name. Results are handed over as a Descriptor, whose move assignment first closes what
// the target held.
Descriptor& Descriptor::operator=(Descriptor&& other) noexcept
{
    if (this != &other) {
        if (mFd >= 0)
            ::close(mFd);
        mFd = std::exchange(other.mFd, -1);
    }
    return *this;
}

Descriptor::~Descriptor()
{
    if (mFd >= 0)
        ::close(mFd);
}

namespace SafeFs {

Descriptor openFolder(int base, const QList<QByteArray>& elements, bool create)
{
    // Working on a duplicate leaves the caller's base open and makes an empty list return a
    // descriptor of its own.
    Descriptor folder(fcntl(base, F_DUPFD_CLOEXEC, 0));
    for (const QByteArray& element : elements) {
        if (!folder.isValid())
            return folder;
        if (element.isEmpty() || element == "." || element == ".." || element.contains('/')) {
            errno = EINVAL;
            return Descriptor();
        }
        constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = openat(folder.get(), element.constData(), flags);
        // Another request may make the same folder at the same time: either one's is fine.
        if (next < 0 && errno == ENOENT && create
            && (mkdirat(folder.get(), element.constData(), 0777) == 0 || errno == EEXIST))
            next = openat(folder.get(), element.constData(), flags);
        // Assigning to folder closes the parent, which may change errno, so the result of openat()
        // is carried across for the caller.
        const int error = errno;
        folder = Descriptor(next);
        errno = error;
    }
    return folder;
}

Descriptor openRegular(int folder, const QByteArray& name)
{
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, forever.
    Descriptor file(
            openat(folder, name.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (file.isValid() && (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        errno = EPERM;
        return Descriptor();
    }
    return file;
}

std::optional<struct stat> statAt(int folder, const QByteArray& name)
{
    struct stat st;
    if (fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return st;
}

int renameNoReplace(int fromFolder, const QByteArray& from, int toFolder, const QByteArray& to)
{
    if (renameat2(fromFolder, from.constData(), toFolder, to.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    // Only a missing RENAME_NOREPLACE leads to the fallback; other errors, EEXIST among them, are
    // final.
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // A link fails with EEXIST just as the rename would.
    if (linkat(fromFolder, from.constData(), toFolder, to.constData(), 0) != 0)
        return -1;
    unlinkat(fromFolder, from.constData(), 0);
    return 0;
}

QList<QByteArray> elementsOf(const QString& path)
{
    QList<QByteArray> elements;
    // Splitting "" would give one empty element, which openFolder() refuses with EINVAL.
    if (path.isEmpty())
        return elements;
    for (const QString& element : path.split(QLatin1Char('/')))
        elements.append(QFile::encodeName(element));
    return elements;
}

} // namespace SafeFs
