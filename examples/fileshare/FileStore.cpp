// SPDX-License-Identifier: MIT
#include "FileStore.h"

#include "SafeFs.h"
#include "UploadLimits.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonObject>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace {

// Most file systems store at most 255 bytes per name.
constexpr int maxNameBytes = 255;

std::optional<FileVersion> versionOf(const struct stat& st)
{
    FileVersion version;
    version.size = qint64(st.st_size);
    version.modifiedNsecs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    version.inode = quint64(st.st_ino);
    return version;
}

} // namespace

QByteArray FileVersion::etag() const
{
    return '"' + QByteArray::number(size, 16) + '-' + QByteArray::number(modifiedNsecs, 16) + '-'
            + QByteArray::number(inode, 16) + '"';
}

qint64 FileVersion::modifiedSecs() const
{
    // Floor division: a time before the epoch still rounds down.
    const qint64 secs = modifiedNsecs / 1000000000;
    return modifiedNsecs < 0 && secs * 1000000000 != modifiedNsecs ? secs - 1 : secs;
}

std::optional<FileVersion> FileVersion::of(const QString& path)
{
    struct stat st;
    if (lstat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return versionOf(st);
}

std::optional<FileVersion> FileVersion::ofDescriptor(int fd)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return std::nullopt;
    return versionOf(st);
}

std::optional<FileVersion> FileVersion::at(int folder, const QByteArray& name)
{
    const std::optional<struct stat> st = SafeFs::statAt(folder, name);
    if (!st)
        return std::nullopt;
    return versionOf(*st);
}

FileStore::FileStore(const QString& directory)
{
    QDir dir(directory);
    if (!dir.exists() && !dir.mkpath(QStringLiteral(".")))
        return;
    // Links in the path to the directory itself are fine: everything is compared with the
    // resolved path from here on.
    mRoot = QFileInfo(dir.absolutePath()).canonicalFilePath();
    auto root = std::make_shared<Descriptor>(
            ::open(QFile::encodeName(mRoot).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!QFileInfo(mRoot).isDir() || !root->isValid()) {
        mRoot.clear();
        return;
    }
    mRootFd = root;
    const int fd = root->get();
    // The function keeps the descriptor open as long as the reservations need it.
    mSpace = std::make_shared<SpaceReservations>([root, fd]() -> qint64 {
        struct statvfs st;
        if (fstatvfs(fd, &st) != 0)
            return -1;
        return qint64(st.f_bavail) * qint64(st.f_frsize);
    });
}

int FileStore::rootDescriptor() const
{
    return mRootFd ? mRootFd->get() : -1;
}

Descriptor FileStore::openFolder(const QString& path, bool create) const
{
    if (!mRootFd)
        return Descriptor();
    return SafeFs::openFolder(mRootFd->get(), SafeFs::elementsOf(path), create);
}

bool FileStore::isValidName(const QString& name)
{
    if (name.isEmpty() || name.toUtf8().size() > maxNameBytes)
        return false;
    // A leading dot covers ".", ".." and hidden files alike.
    if (name.startsWith(QLatin1Char('.')))
        return false;
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7f || c == QLatin1Char('/') || c == QLatin1Char('\\'))
            return false;
        // What percent-decoding makes of bytes that are not UTF-8.
        if (u == QChar::ReplacementCharacter)
            return false;
    }
    return true;
}

FileStore::Lookup FileStore::find(const QString& path, QFileInfo* info) const
{
    *info = QFileInfo(mRoot);
    if (path.isEmpty())
        return Lookup::Folder;
    const QStringList elements = path.split(QLatin1Char('/'));
    for (const QString& element : elements) {
        if (!isValidName(element))
            return Lookup::BadName;
    }
    // Element by element, without following links: a link anywhere on the path could lead
    // out of the share, and one that leads inside would show a file twice.
    QDir dir(mRoot);
    for (qsizetype i = 0; i < elements.size(); ++i) {
        *info = QFileInfo(dir, elements.at(i));
        const bool last = i == elements.size() - 1;
        if (info->isSymLink())
            return Lookup::NotShared;
        if (!info->exists()) {
            // What is missing is created below the deepest folder that exists.
            *info = QFileInfo(QDir(mRoot), path);
            return isInside(QFileInfo(dir.path()).canonicalFilePath()) ? Lookup::Missing
                                                                       : Lookup::NotShared;
        }
        if (!isInside(info->canonicalFilePath()))
            return Lookup::NotShared;
        if (info->isDir()) {
            dir.setPath(info->filePath());
            if (last)
                return Lookup::Folder;
        } else {
            return last && info->isFile() ? Lookup::Found : Lookup::NotShared;
        }
    }
    return Lookup::NotShared;
}

QString FileStore::relativePath(const QFileInfo& info) const
{
    return info.filePath().mid(mRoot.size() + 1);
}

// Valid names cannot leave the directory; this holds even if that rule is ever loosened.
bool FileStore::isInside(const QString& canonical) const
{
    return canonical == mRoot || canonical.startsWith(mRoot + QLatin1Char('/'));
}

QJsonArray FileStore::list(const QFileInfo& folder) const
{
    QFileInfoList entries =
            QDir(folder.filePath())
                    .entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort);
    std::sort(entries.begin(), entries.end(), [](const QFileInfo& a, const QFileInfo& b) {
        if (a.isDir() != b.isDir())
            return a.isDir();
        return QString::localeAwareCompare(a.fileName(), b.fileName()) < 0;
    });
    QJsonArray files;
    for (const QFileInfo& info : entries) {
        if (!isValidName(info.fileName()) || info.isSymLink() || !(info.isFile() || info.isDir()))
            continue;
        QJsonObject entry{
            { QStringLiteral("name"), info.fileName() },
            { QStringLiteral("type"),
              info.isDir() ? QStringLiteral("folder") : QStringLiteral("file") },
            { QStringLiteral("modified"), info.lastModified().toMSecsSinceEpoch() },
        };
        if (info.isFile())
            entry.insert(QStringLiteral("size"), info.size());
        files.append(entry);
    }
    return files;
}
