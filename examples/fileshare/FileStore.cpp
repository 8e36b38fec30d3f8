// SPDX-License-Identifier: MIT
#include "FileStore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonObject>

#include <algorithm>

#include <sys/stat.h>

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

FileStore::FileStore(const QString& directory)
{
    QDir dir(directory);
    if (!dir.exists() && !dir.mkpath(QStringLiteral(".")))
        return;
    // Links in the path to the directory itself are fine: everything is compared with the
    // resolved path from here on.
    mRoot = QFileInfo(dir.absolutePath()).canonicalFilePath();
    if (!QFileInfo(mRoot).isDir())
        mRoot.clear();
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

FileStore::Lookup FileStore::find(const QString& name, QFileInfo* info) const
{
    if (!isValidName(name))
        return Lookup::BadName;
    *info = QFileInfo(QDir(mRoot), name);
    // exists() follows links, so a dangling link would count as missing without this.
    if (!info->exists() && !info->isSymLink())
        return Lookup::Missing;
    return isShared(*info) ? Lookup::Found : Lookup::NotShared;
}

bool FileStore::isShared(const QFileInfo& info) const
{
    if (info.isSymLink() || !info.isFile())
        return false;
    // A valid name cannot leave the directory; this holds even if that rule is ever loosened.
    const QString canonical = info.canonicalFilePath();
    return canonical.startsWith(mRoot + QLatin1Char('/'))
            && canonical.indexOf(QLatin1Char('/'), mRoot.size() + 1) < 0;
}

QJsonArray FileStore::list() const
{
    QFileInfoList entries = QDir(mRoot).entryInfoList(QDir::Files, QDir::NoSort);
    std::sort(entries.begin(), entries.end(), [](const QFileInfo& a, const QFileInfo& b) {
        return QString::localeAwareCompare(a.fileName(), b.fileName()) < 0;
    });
    QJsonArray files;
    for (const QFileInfo& info : entries) {
        if (!isValidName(info.fileName()) || !isShared(info))
            continue;
        files.append(QJsonObject{
                { QStringLiteral("name"), info.fileName() },
                { QStringLiteral("size"), info.size() },
                { QStringLiteral("modified"), info.lastModified().toMSecsSinceEpoch() },
        });
    }
    return files;
}
