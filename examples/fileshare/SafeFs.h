// SPDX-License-Identifier: MIT
#ifndef FILESHARE_SAFEFS_H
#define FILESHARE_SAFEFS_H

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

#include <sys/stat.h>

/**
 * An open file descriptor that closes itself. Move-only; whoever holds it owns the descriptor.
 */
class Descriptor
{
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : mFd(fd) { }
    Descriptor(Descriptor&& other) noexcept : mFd(std::exchange(other.mFd, -1)) { }
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();

    int get() const { return mFd; }
    bool isValid() const { return mFd >= 0; }
    /** Gives the descriptor away: the caller closes it. */
    int release() { return std::exchange(mFd, -1); }

private:
    int mFd = -1;
};

/**
 * File system operations relative to directory descriptors, for a directory that other local
 * users may change at any moment: every path is walked one element at a time from a descriptor
 * the caller holds, and no element is followed if it is a symbolic link. Nothing here is
 * reached through a name that was checked earlier and may since lead elsewhere.
 */
namespace SafeFs {

/**
 * Opens the folder @a elements (native names, one per path element) below the open directory
 * @a base; no elements opens @a base again. With @a create, missing folders are made on the
 * way. Invalid with errno set on failure: ELOOP or ENOTDIR when a link or something other than
 * a folder is in the way, ENOENT when a folder is missing, EINVAL for "", "." or "..".
 */
Descriptor openFolder(int base, const QList<QByteArray>& elements, bool create);

/**
 * Opens the regular file @a name in the open folder @a folder for reading, never following a
 * link and never waiting: a FIFO or device put in the file's place is refused (errno EPERM)
 * rather than opened.
 */
Descriptor openRegular(int folder, const QByteArray& name);

/** What is at @a name in @a folder, a link itself rather than what it points to. */
std::optional<struct stat> statAt(int folder, const QByteArray& name);

/**
 * Renames @a from in @a fromFolder to @a to in @a toFolder unless @a to exists: then errno is
 * EEXIST and nothing changed, whatever another process did in between. Where the file system
 * cannot rename without replacing, a hard link and an unlink do the same for a file. 0 on
 * success, -1 with errno otherwise.
 */
int renameNoReplace(int fromFolder, const QByteArray& from, int toFolder, const QByteArray& to);

/** The native form of the elements of a relative @a path ("a/b/c"; "" has none). */
QList<QByteArray> elementsOf(const QString& path);

} // namespace SafeFs

#endif // FILESHARE_SAFEFS_H
