// SPDX-License-Identifier: MIT
#include "FileStore.h"

#include <QDateTime>
#include <QDir>
#include <QJsonObject>

#include <algorithm>

namespace {

// Most file systems store at most 255 bytes per name.
constexpr int maxNameBytes = 255;

} // namespace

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

FileStore::Lookup FileStore::findFolder(const QString& path, QFileInfo* info) const
{
    *info = QFileInfo(mRoot);
    if (path.isEmpty())
        return Lookup::Found;
    // "a/b/" and "a/b" name the same folder; "/" or "a//b" has an empty name in it.
    const QString relative = path.endsWith(QLatin1Char('/')) ? path.chopped(1) : path;
    // Element by element, so that no link on the way leads elsewhere.
    for (const QString& name : relative.split(QLatin1Char('/'))) {
        if (!isValidName(name))
            return Lookup::BadName;
        *info = QFileInfo(QDir(info->filePath()), name);
        if (!info->exists() && !info->isSymLink())
            return Lookup::Missing;
        if (info->isSymLink() || !info->isDir())
            return Lookup::NotShared;
    }
    return info->canonicalFilePath().startsWith(mRoot + QLatin1Char('/')) ? Lookup::Found
                                                                          : Lookup::NotShared;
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
