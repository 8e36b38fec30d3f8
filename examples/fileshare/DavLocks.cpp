// SPDX-License-Identifier: MIT
#include "DavLocks.h"

#include <QElapsedTimer>
#include <QSet>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

namespace {

// Expired locks are dropped whenever they are met; the timer takes those nobody asks about.
constexpr int purgeIntervalMsec = 60 * 1000;
// Refusals of one too many are told once in this time: a flood of LOCKs is logged by its
// requests already.
constexpr qint64 refusalQuietMsec = 10 * 1000;
// A bound on any configured bound, so that an expiry time in milliseconds cannot overflow.
constexpr qint64 longestTimeoutSecs = qint64(1) << 32;

// The folder @a path is in: "a/b" for "a/b/c", "" for "c"; nothing for the share itself.
std::optional<QString> parentOf(const QString& path)
{
    if (path.isEmpty())
        return std::nullopt;
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

// Whether @a path lies strictly below @a root.
bool isBelow(const QString& path, const QString& root)
{
    if (root.isEmpty())
        return !path.isEmpty();
    return path.size() > root.size() && path.startsWith(root)
            && path.at(root.size()) == QLatin1Char('/');
}

DavLocks::Clock monotonicClock()
{
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    return [timer]() { return timer->elapsed(); };
}

} // namespace

bool DavLock::covers(const QString& path) const
{
    return path == root || (deep && isBelow(path, root));
}

DavLocks::DavLocks(const Limits& limits, QObject* parent)
    : DavLocks(limits, monotonicClock(), parent)
{ }

DavLocks::DavLocks(const Limits& limits, Clock clock, QObject* parent)
    : QObject(parent), mLimits(limits), mClock(std::move(clock)), mPurgeTimer(new QTimer(this))
{
    mPurgeTimer->setInterval(purgeIntervalMsec);
    connect(mPurgeTimer, &QTimer::timeout, this, &DavLocks::purgeExpired);
    mPurgeTimer->start();
}

DavLocks::~DavLocks() = default;

qint64 DavLocks::grantedTimeout(const QString& header, qint64 maxSecs)
{
    const qint64 bound = std::max<qint64>(1, maxSecs);
    for (const QStringView element : QStringView(header).split(QLatin1Char(','))) {
        const QStringView value = element.trimmed();
        if (value.compare(QLatin1String("Infinite"), Qt::CaseInsensitive) == 0)
            return bound;
        const QLatin1String second("Second-");
        if (!value.startsWith(second, Qt::CaseInsensitive) || value.size() == second.size())
            continue;
        // Digit by digit, stopping at the bound: "Second-" followed by a thousand nines is
        // simply the longest timeout.
        qint64 secs = 0;
        bool digits = true;
        for (const QChar c : value.mid(second.size())) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
                digits = false;
                break;
            }
            const int digit = c.unicode() - '0';
            if (secs <= bound)
                secs = secs > (std::numeric_limits<qint64>::max() - digit) / 10
                        ? std::numeric_limits<qint64>::max()
                        : secs * 10 + digit;
        }
        if (digits)
            return std::clamp<qint64>(secs, 1, bound);
    }
    return bound;
}

DavLocks::Result DavLocks::lock(const QString& path, bool exclusive, bool deep,
                                const QByteArray& owner, qint64 requestedSecs,
                                const QString& address)
{
    Result result;
    if (owner.size() > mLimits.maxOwnerBytes) {
        result.outcome = Outcome::OwnerTooLarge;
        return result;
    }
    QList<QByteArray> near = coveringTokens(path);
    if (deep)
        near += rootedBelow(path);
    for (const QByteArray& token : std::as_const(near)) {
        const DavLock& other = mByToken[token];
        if (!isLive(other))
            drop(token);
        else if (exclusive || other.exclusive)
            result.conflicts.append(other.root);
    }
    if (!result.conflicts.isEmpty()) {
        result.conflicts.removeDuplicates();
        result.outcome = Outcome::Conflict;
        return result;
    }
    const auto full = [this, &address, &path]() {
        return mByToken.size() >= mLimits.maxLocks
                || mPerAddress.value(address) >= mLimits.maxLocksPerAddress
                || mByRoot.count(path) >= mLimits.maxLocksPerResource;
    };
    if (full())
        purgeExpired();
    if (full()) {
        result.outcome = Outcome::TooMany;
        const qint64 now = mClock();
        result.firstRefusal = !mLastRefusalMsecs || now - *mLastRefusalMsecs >= refusalQuietMsec;
        if (result.firstRefusal)
            mLastRefusalMsecs = now;
        return result;
    }
    DavLock& lock = result.lock;
    lock.token =
            QByteArrayLiteral("urn:uuid:") + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    lock.root = path;
    lock.exclusive = exclusive;
    lock.deep = deep;
    lock.owner = owner;
    lock.timeoutSecs = boundedTimeout(requestedSecs);
    lock.expiresMsecs = mClock() + lock.timeoutSecs * 1000;
    lock.address = address;
    mByToken.insert(lock.token, lock);
    mByRoot.insert(path, lock.token);
    mByExpiry.insert(lock.expiresMsecs, lock.token);
    ++mPerAddress[address];
    Q_EMIT signalChanged(path, true);
    return result;
}

std::optional<DavLock> DavLocks::refresh(const QByteArray& token, const QString& path,
                                         qint64 requestedSecs)
{
    const std::optional<DavLock> current = find(token);
    if (!current || !current->covers(path))
        return std::nullopt;
    DavLock& lock = mByToken[token];
    mByExpiry.remove(lock.expiresMsecs, token);
    lock.timeoutSecs = boundedTimeout(requestedSecs);
    lock.expiresMsecs = mClock() + lock.timeoutSecs * 1000;
    mByExpiry.insert(lock.expiresMsecs, token);
    return lock;
}

bool DavLocks::unlock(const QByteArray& token, const QString& path)
{
    const std::optional<DavLock> current = find(token);
    if (!current || !current->covers(path))
        return false;
    drop(token);
    return true;
}

std::optional<DavLock> DavLocks::find(const QByteArray& token)
{
    const auto it = mByToken.constFind(token);
    if (it == mByToken.constEnd())
        return std::nullopt;
    if (!isLive(*it)) {
        drop(token);
        return std::nullopt;
    }
    return *it;
}

QList<DavLock> DavLocks::covering(const QString& path)
{
    QList<DavLock> locks;
    for (const QByteArray& token : coveringTokens(path)) {
        if (const std::optional<DavLock> lock = find(token))
            locks.append(*lock);
    }
    return locks;
}

qint64 DavLocks::secondsLeft(const DavLock& lock) const
{
    return std::max<qint64>(1, (lock.expiresMsecs - mClock() + 999) / 1000);
}

bool DavLocks::applies(const QString& path, const QByteArray& token)
{
    const std::optional<DavLock> lock = find(token);
    return lock && lock->covers(path);
}

QStringList DavLocks::blockers(const QString& path, Reaches reach,
                               const QList<QByteArray>& submitted)
{
    // Each lock protects a resource: the one changed for the locks that cover it, the folder
    // it is in for a lock on that folder alone, each member for the locks below. A lock the
    // client holds on that resource (its own, or a deep one above) lets the change through.
    QStringList blocked;
    const auto check = [&](const QList<QByteArray>& tokens, const QString* resource) {
        for (const QByteArray& token : tokens) {
            const std::optional<DavLock> lock = find(token);
            if (!lock)
                continue;
            if (!submittedCovers(resource ? *resource : lock->root, submitted))
                blocked.append(lock->root);
        }
    };
    check(coveringTokens(path), &path);
    if (reach.testFlag(Membership)) {
        if (const std::optional<QString> parent = parentOf(path)) {
            QList<QByteArray> shallow;
            for (const QByteArray& token : rootedAt(*parent)) {
                // A deep lock on the folder covers the resource itself: checked above.
                if (!mByToken.value(token).deep)
                    shallow.append(token);
            }
            check(shallow, &*parent);
        }
    }
    if (reach.testFlag(Members))
        check(rootedBelow(path), nullptr);
    blocked.removeDuplicates();
    return blocked;
}

void DavLocks::removeTree(const QString& path)
{
    QList<QByteArray> gone = rootedAt(path);
    gone += rootedBelow(path);
    for (const QByteArray& token : std::as_const(gone))
        drop(token);
}

// A lock at a move's destination stays and takes the moved resource in (RFC 4918, section
// 7.6); what was below the destination was replaced, and its locks go with it.
void DavLocks::slotFilesChanged(const QString& change, const QString& path, const QString& to)
{
    if (change == QLatin1String("deleted") || change == QLatin1String("moved"))
        removeTree(path);
    if (change == QLatin1String("moved")) {
        const QList<QByteArray> replaced = rootedBelow(to);
        for (const QByteArray& token : replaced)
            drop(token);
    }
}

// The soonest expiry first: a full store refusing lock after lock looks at no live lock.
void DavLocks::purgeExpired()
{
    const qint64 now = mClock();
    while (!mByExpiry.isEmpty() && mByExpiry.firstKey() <= now)
        drop(QByteArray(mByExpiry.first()));
}

void DavLocks::drop(const QByteArray& token)
{
    const auto it = mByToken.find(token);
    if (it == mByToken.end())
        return;
    const QString root = it->root;
    const QString address = it->address;
    mByExpiry.remove(it->expiresMsecs, token);
    mByToken.erase(it);
    mByRoot.remove(root, token);
    if (--mPerAddress[address] <= 0)
        mPerAddress.remove(address);
    // Last: a handler may look the store up again.
    Q_EMIT signalChanged(root, false);
}

QList<QByteArray> DavLocks::rootedAt(const QString& path) const
{
    return mByRoot.values(path);
}

// Every key below "a/b" starts with "a/b/", and all of them sort together.
QList<QByteArray> DavLocks::rootedBelow(const QString& path) const
{
    QList<QByteArray> tokens;
    const QString prefix = path.isEmpty() ? QString() : path + QLatin1Char('/');
    for (auto it = mByRoot.lowerBound(prefix); it != mByRoot.cend() && it.key().startsWith(prefix);
         ++it) {
        if (it.key() != path)
            tokens.append(it.value());
    }
    return tokens;
}

// The locks rooted at @a path and the deep ones rooted above it: one look-up per element.
QList<QByteArray> DavLocks::coveringTokens(const QString& path) const
{
    QList<QByteArray> tokens;
    std::optional<QString> above = parentOf(path);
    while (above) {
        for (const QByteArray& token : mByRoot.values(*above)) {
            if (mByToken.value(token).deep)
                tokens.prepend(token);
        }
        above = parentOf(*above);
    }
    tokens += rootedAt(path);
    return tokens;
}

qint64 DavLocks::boundedTimeout(qint64 requestedSecs) const
{
    return std::clamp<qint64>(requestedSecs, 1,
                              std::clamp<qint64>(mLimits.maxTimeoutSecs, 1, longestTimeoutSecs));
}

bool DavLocks::isLive(const DavLock& lock) const
{
    return lock.expiresMsecs > mClock();
}

bool DavLocks::submittedCovers(const QString& path, const QList<QByteArray>& submitted)
{
    return std::any_of(submitted.cbegin(), submitted.cend(),
                       [this, &path](const QByteArray& token) { return applies(path, token); });
}
