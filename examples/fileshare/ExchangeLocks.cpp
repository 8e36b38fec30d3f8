// SPDX-License-Identifier: MIT
// The WebDAV locks of an Exchange: LOCK and UNLOCK, the If header, and the check that every
// change of the share passes.
#include "Exchange.h"

#include "DavLocks.h"
#include "IfHeader.h"
#include "LockXml.h"
#include "SafeFs.h"

#include <vesk/HttpRequest.h>
#include <vesk/Logger.h>

#include <QFile>
#include <QJsonObject>
#include <QUrl>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr QLatin1String filesPrefix("/files/");

// Whether @a path lies strictly below @a root ("" is the share).
bool isBelow(const QString& path, const QString& root)
{
    return root.isEmpty() ? !path.isEmpty() : path.startsWith(root + QLatin1Char('/'));
}

} // namespace

// The If header is judged before the method does anything (RFC 4918, section 10.4): a header
// that does not parse gets 400, one that does not hold 412. The state tokens it names are
// what lets a change through a lock, later, in admitChange().
bool Exchange::checkIfHeader(const QString& path)
{
    if (!mRequest->hasRequestHeader(QStringLiteral("If")))
        return true;
    QString error;
    mIf = IfHeader::parse(mRequest->requestHeader(QStringLiteral("If")).toUtf8(), &error);
    if (!mIf) {
        qInfo().noquote() << QStringLiteral("fileshare: %1 %2 refused: bad If header: %3")
                                     .arg(mMethod, mTarget, error);
        fail(400, QStringLiteral("bad If header: %1").arg(error));
        return false;
    }
    IfHeader::Resources resources;
    resources.requestPath = path;
    resources.pathOf = [this](const QString& tag) { return sharePathOf(tag); };
    resources.entityTagOf = [this](const QString& at) -> std::optional<QByteArray> {
        QFileInfo info;
        const FileStore::Lookup found = mStore->find(at, &info);
        if (found != FileStore::Lookup::Found && found != FileStore::Lookup::Folder)
            return std::nullopt;
        const std::optional<FileVersion> version = FileVersion::of(info.filePath());
        return version ? std::optional<QByteArray>(version->etag()) : std::nullopt;
    };
    resources.tokenApplies = [this](const QString& at, const QByteArray& token) {
        return mLocks && mLocks->applies(at, token);
    };
    if (!mIf->evaluate(resources)) {
        fail(412, QStringLiteral("the If header does not hold"));
        return false;
    }
    return true;
}

// The share path of a request target under /files/, as the If header judges it.
QString Exchange::ifPath(const QString& target)
{
    QString path = QUrl::fromPercentEncoding(target.mid(filesPrefix.size()).toUtf8());
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

// A change of @a path reaching @a reach goes ahead only for a client that submitted a lock
// on every locked resource it touches; anyone else gets 423 with the locks in the way.
bool Exchange::admitChange(const QString& path, DavLocks::Reaches reach)
{
    if (!mLocks)
        return true;
    const QStringList blocked =
            mLocks->blockers(path, reach, mIf ? mIf->tokens() : QList<QByteArray>());
    if (blocked.isEmpty())
        return true;
    QStringList hrefs;
    for (const QString& root : blocked)
        hrefs.append(hrefOf(root));
    qInfo().noquote() << QStringLiteral("fileshare: %1 %2 refused: locked").arg(mMethod, mTarget);
    replyXml(423, LockXml::errorBody(QStringLiteral("lock-token-submitted"), hrefs));
    return false;
}

// A LOCK's body decides between a new lock (a lockinfo) and a refresh (none); it is read
// whole, within a bound, before anything else is done.
void Exchange::lockResource(const QFileInfo& info, FileStore::Lookup found)
{
    if (!mLocks) {
        fail(405, QStringLiteral("method not allowed"));
        return;
    }
    if (found == FileStore::Lookup::NotShared) {
        fail(403, QStringLiteral("not within the share"));
        return;
    }
    connect(mRequest, &vesk::HttpRequest::signalBodyRead, this,
            [this, info, found](const QByteArray& body) { takeLock(info, found, body); });
    mRequest->readBody(LockXml::maxBodyBytes);
}

void Exchange::takeLock(const QFileInfo& info, FileStore::Lookup found, const QByteArray& body)
{
    const QString path = mStore->relativePath(info);
    if (body.trimmed().isEmpty()) {
        refreshLock(path);
        return;
    }
    // A lock on the share itself would hold back every change by everyone else for as long as
    // it lasts, and nobody can break it.
    if (path.isEmpty()) {
        fail(403, QStringLiteral("the share itself takes no lock; lock a folder in it"));
        return;
    }
    QString error;
    const std::optional<LockXml::LockInfo> lockInfo = LockXml::parseLockInfo(body, &error);
    if (!lockInfo) {
        qInfo().noquote() << QStringLiteral("fileshare: %1 %2 refused: %3")
                                     .arg(mMethod, mTarget, vesk::Logger::escape(error));
        fail(400, QStringLiteral("bad lockinfo: %1").arg(error));
        return;
    }
    const QString depth = mRequest->requestHeader(QStringLiteral("Depth")).trimmed();
    if (!depth.isEmpty() && depth != QLatin1String("0")
        && depth.compare(QLatin1String("infinity"), Qt::CaseInsensitive) != 0) {
        fail(400, QStringLiteral("a lock has Depth 0 or infinity"));
        return;
    }
    // A lock on an unmapped URL makes an empty file there, in a folder that exists: adding it
    // is a change of that folder.
    const bool creates = found == FileStore::Lookup::Missing;
    Descriptor folder;
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QByteArray name = QFile::encodeName(path.mid(slash + 1));
    if (creates) {
        if (!admitChange(path, DavLocks::Membership))
            return;
        folder = mStore->openFolder(slash < 0 ? QString() : path.left(slash), false);
        if (!folder.isValid()) {
            fail(409, QStringLiteral("the folder it would be in does not exist"));
            return;
        }
    }
    const qint64 secs = DavLocks::grantedTimeout(mRequest->requestHeader(QStringLiteral("Timeout")),
                                                 mLocks->limits().maxTimeoutSecs);
    const DavLocks::Result result =
            mLocks->lock(path, lockInfo->exclusive, depth != QLatin1String("0"), lockInfo->owner,
                         secs, mRequest->peerAddress().toString());
    switch (result.outcome) {
    case DavLocks::Outcome::Conflict: {
        QStringList hrefs;
        for (const QString& root : result.conflicts)
            hrefs.append(hrefOf(root));
        // Locks inside a folder it would cover are each named in a multistatus; a lock on the
        // resource or above it is the one reason.
        const bool inside =
                std::all_of(result.conflicts.cbegin(), result.conflicts.cend(),
                            [&path](const QString& root) { return isBelow(root, path); });
        if (inside)
            replyXml(207, LockXml::conflictBody(hrefOf(path), hrefs));
        else
            replyXml(423, LockXml::errorBody(QStringLiteral("no-conflicting-lock"), hrefs));
        return;
    }
    case DavLocks::Outcome::TooMany:
        // Once in a while: a client that asks again and again fills the log with its requests
        // already.
        if (result.firstRefusal)
            qWarning().noquote() << QStringLiteral(
                                            "fileshare: %1 %2 refused: too many locks, %3 held")
                                            .arg(mMethod, mTarget)
                                            .arg(mLocks->count());
        mRequest->addHeader(QStringLiteral("Retry-After"), QStringLiteral("60"));
        fail(503, QStringLiteral("too many locks held"));
        return;
    case DavLocks::Outcome::OwnerTooLarge:
        fail(400, QStringLiteral("owner longer than %1 bytes").arg(mLocks->limits().maxOwnerBytes));
        return;
    case DavLocks::Outcome::Granted:
        break;
    }
    const DavLock& lock = result.lock;
    bool created = false;
    if (creates) {
        const int fd =
                openat(folder.get(), name.constData(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        // Created meanwhile by someone else: the lock is on what is there now.
        if (fd < 0 && errno != EEXIST) {
            const int error = errno;
            mLocks->unlock(lock.token, path);
            fail(error == ELOOP || error == ENOTDIR ? 409 : 500,
                 QStringLiteral("cannot create the file"));
            return;
        }
        created = fd >= 0;
        if (created) {
            ::close(fd);
            Q_EMIT signalFilesChanged(QStringLiteral("uploaded"), path);
        }
    }
    mRequest->addHeader(QStringLiteral("Lock-Token"),
                        QLatin1Char('<') + QString::fromLatin1(lock.token) + QLatin1Char('>'));
    replyXml(created ? 201 : 200, LockXml::lockBody(lock, lock.timeoutSecs, hrefOf(lock.root)));
}

// A refresh names its lock in the If header, which has held by now; the lock must cover the
// resource it is sent to.
void Exchange::refreshLock(const QString& path)
{
    if (!mIf) {
        fail(400, QStringLiteral("a LOCK without a body refreshes the lock its If header names"));
        return;
    }
    const qint64 secs = DavLocks::grantedTimeout(mRequest->requestHeader(QStringLiteral("Timeout")),
                                                 mLocks->limits().maxTimeoutSecs);
    for (const QByteArray& token : mIf->tokens()) {
        if (const std::optional<DavLock> lock = mLocks->refresh(token, path, secs)) {
            replyXml(200, LockXml::lockBody(*lock, lock->timeoutSecs, hrefOf(lock->root)));
            return;
        }
    }
    replyXml(412, LockXml::errorBody(QStringLiteral("lock-token-matches-request-uri"), {}));
}

void Exchange::unlockResource(const QFileInfo& info, FileStore::Lookup found)
{
    if (!mLocks || found == FileStore::Lookup::NotShared) {
        fail(mLocks ? 403 : 405,
             mLocks ? QStringLiteral("not within the share")
                    : QStringLiteral("method not allowed"));
        return;
    }
    const QString header = mRequest->requestHeader(QStringLiteral("Lock-Token")).trimmed();
    if (header.size() < 3 || !header.startsWith(QLatin1Char('<'))
        || !header.endsWith(QLatin1Char('>'))) {
        fail(400, QStringLiteral("UNLOCK names its lock in a Lock-Token header: <token>"));
        return;
    }
    const QByteArray token = header.mid(1, header.size() - 2).toUtf8();
    if (!mLocks->unlock(token, mStore->relativePath(info))) {
        replyXml(409, LockXml::errorBody(QStringLiteral("lock-token-matches-request-uri"), {}));
        return;
    }
    reply(204, QByteArray(), QString());
}

// A resource tag or a Destination names a resource by an absolute URL of this share or by
// an absolute path; nothing for anything else.
std::optional<QString> Exchange::sharePathOf(const QString& url) const
{
    QString target = url;
    const qsizetype scheme = target.indexOf(QLatin1String("://"));
    if (scheme > 0) {
        const qsizetype pathStart = target.indexOf(QLatin1Char('/'), scheme + 3);
        const QString authority = target.mid(scheme + 3, pathStart - scheme - 3);
        if (pathStart < 0
            || authority.compare(mRequest->requestHeader(QStringLiteral("Host")).trimmed(),
                                 Qt::CaseInsensitive)
                    != 0)
            return std::nullopt;
        target = target.mid(pathStart);
    }
    if (target == QLatin1String("/files"))
        target = filesPrefix;
    if (!target.startsWith(filesPrefix) || target.contains(QLatin1Char('?'))
        || target.contains(QLatin1Char('#')))
        return std::nullopt;
    QString path = QUrl::fromPercentEncoding(target.mid(filesPrefix.size()).toUtf8());
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    QFileInfo info;
    const FileStore::Lookup found = mStore->find(path, &info);
    if (found == FileStore::Lookup::BadName || found == FileStore::Lookup::NotShared)
        return std::nullopt;
    return path;
}

// The address of @a path in the share, each element percent-encoded; a folder's ends in "/".
QString Exchange::hrefOf(const QString& path) const
{
    QString href = filesPrefix;
    if (path.isEmpty())
        return href;
    for (const QString& element : path.split(QLatin1Char('/')))
        href += QString::fromLatin1(QUrl::toPercentEncoding(element)) + QLatin1Char('/');
    QFileInfo info;
    if (mStore->find(path, &info) != FileStore::Lookup::Folder)
        href.chop(1);
    return href;
}

// The entries of a listing of @a folder, those under a lock with "locked": true.
QJsonArray Exchange::markLocked(const QString& folder, QJsonArray files) const
{
    if (!mLocks || mLocks->count() == 0)
        return files;
    for (QJsonValueRef value : files) {
        QJsonObject entry = value.toObject();
        const QString name = entry.value(QStringLiteral("name")).toString();
        if (mLocks->isLocked(folder.isEmpty() ? name : folder + QLatin1Char('/') + name)) {
            entry.insert(QStringLiteral("locked"), true);
            value = entry;
        }
    }
    return files;
}

// The locks on @a path as its lockdiscovery property tells them.
QList<LockXml::ActiveLock> Exchange::activeLocks(const QString& path) const
{
    QList<LockXml::ActiveLock> active;
    // Asked for every member of a PROPFIND: a share without locks pays nothing for them.
    if (!mLocks || mLocks->count() == 0)
        return active;
    for (const DavLock& lock : mLocks->covering(path))
        active.append({ lock, mLocks->secondsLeft(lock), hrefOf(lock.root) });
    return active;
}

void Exchange::replyXml(int status, const QByteArray& body)
{
    reply(status, body, QStringLiteral("application/xml; charset=utf-8"));
}
