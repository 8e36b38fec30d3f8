// SPDX-License-Identifier: MIT
#ifndef FILESHARE_DAVLOCKS_H
#define FILESHARE_DAVLOCKS_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMultiMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QTimer;

/**
 * One WebDAV write lock (RFC 4918, section 6): on the resource at @c root (a path relative to
 * the share, "" for the share itself) and, with @c deep, on everything below it.
 */
struct DavLock
{
    /** The lock token, "urn:uuid:..." (a state token of the If header). */
    QByteArray token;
    QString root;
    bool exclusive = true;
    bool deep = false;
    /** The client's owner element as it sent it, as XML (empty: none). */
    QByteArray owner;
    /** The timeout granted, in seconds, and when it runs out on the store's clock (ms). */
    qint64 timeoutSecs = 0;
    qint64 expiresMsecs = 0;
    /** The address of the client that took it, for the per-address bound. */
    QString address;

    /** Whether the lock reaches @a path: its root, or anything below a deep lock's root. */
    bool covers(const QString& path) const;
};

/**
 * The WebDAV locks of a share, kept in memory (a restart forgets them): created by LOCK,
 * refreshed, removed by UNLOCK or when their timeout runs out, and consulted before every change
 * to the share. Locks are bound to paths, as RFC 4918 binds them to URLs: DELETE takes the locks
 * of what it removes along, MOVE leaves the source's behind (they go) and the destination
 * falls under whatever locks cover its new place.
 *
 * The server owns the one store of a share. Expired locks are dropped when they are next looked
 * at and by a timer once a minute, so that forgotten locks cost no memory either. The number of
 * locks is bounded, in all and per client address, and so is each owner element.
 */
class DavLocks : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DavLocks)

public:
    /** Milliseconds on a clock that only moves forward. */
    using Clock = std::function<qint64()>;

    /** The bounds of one store. */
    struct Limits
    {
        /** The longest timeout granted, in seconds: Infinite and longer requests get this. */
        qint64 maxTimeoutSecs = 3600;
        /** Locks held at once, in all and from one client address. */
        int maxLocks = 10000;
        int maxLocksPerAddress = 1000;
        /** Shared locks on one resource: each look-up of the resource reads them all. */
        int maxLocksPerResource = 100;
        /** The bytes of one owner element. */
        int maxOwnerBytes = 2048;
    };

    enum class Outcome {
        /** The lock is held (or refreshed). */
        Granted,
        /** Another lock is in the way; conflicts() names where it is rooted. */
        Conflict,
        /** The store holds as many locks as it may, in all, for the address or the resource. */
        TooMany,
        /** The owner element is over Limits::maxOwnerBytes. */
        OwnerTooLarge,
    };

    /** What LOCK did: the lock granted, or the roots of the locks in its way. */
    struct Result
    {
        Outcome outcome = Outcome::Granted;
        DavLock lock;
        QStringList conflicts;
        /** TooMany, and the first in ten seconds: worth a line in the log. */
        bool firstRefusal = false;
    };

    /** How far a change reaches, for blockers(). */
    enum Reach {
        /** The resource's content or properties (PUT over a file, PROPPATCH). */
        Resource = 0,
        /** Also its place in its parent: it is created or removed (MKCOL, DELETE, MOVE). */
        Membership = 1,
        /** Also everything below it (DELETE or MOVE of a folder, a folder replaced). */
        Members = 2,
    };
    Q_DECLARE_FLAGS(Reaches, Reach)

    /** A store on the monotonic clock; @a clock replaces that one. */
    explicit DavLocks(const Limits& limits, QObject* parent = nullptr);
    DavLocks(const Limits& limits, Clock clock, QObject* parent = nullptr);
    ~DavLocks() override;

    const Limits& limits() const { return mLimits; }

    /**
     * The seconds to grant for a Timeout header (RFC 4918, section 10.7): the first value it
     * understands, "Infinite" or "Second-N", bounded by @a maxSecs; no header or nothing
     * understood gets @a maxSecs too. Never less than one second; a value of any length is
     * read without overflow.
     */
    static qint64 grantedTimeout(const QString& header, qint64 maxSecs);

    /**
     * Takes a new lock on @a path for the client at @a address. An exclusive lock conflicts
     * with every other lock that covers @a path (or, when @a deep, anything below it); a shared
     * lock only with exclusive ones.
     */
    Result lock(const QString& path, bool exclusive, bool deep, const QByteArray& owner,
                qint64 requestedSecs, const QString& address);
    /**
     * Restarts the timeout of the lock @a token, which must cover @a path (a refresh names a
     * resource within the lock). Nothing if there is no such lock.
     */
    std::optional<DavLock> refresh(const QByteArray& token, const QString& path,
                                   qint64 requestedSecs);
    /** Removes the lock @a token if it covers @a path; false if there is no such lock. */
    bool unlock(const QByteArray& token, const QString& path);

    /** The lock @a token, if it is held. */
    std::optional<DavLock> find(const QByteArray& token);
    /** The locks that cover @a path, the shallowest root first (lockdiscovery). */
    QList<DavLock> covering(const QString& path);
    /** The whole seconds until @a lock runs out, at least one while it is held. */
    qint64 secondsLeft(const DavLock& lock) const;
    /** Whether a lock covers @a path. */
    bool isLocked(const QString& path) { return !covering(path).isEmpty(); }
    /** Whether the lock @a token is held and covers @a path (a state token of the If header). */
    bool applies(const QString& path, const QByteArray& token);

    /**
     * The roots of the locks that forbid a change of @a path reaching @a reach to a client
     * that submitted the tokens @a submitted: those whose resource no submitted lock covers.
     * Empty: the change may go ahead.
     */
    QStringList blockers(const QString& path, Reaches reach, const QList<QByteArray>& submitted);

    /** @a path and everything below it is gone: so are the locks rooted there. */
    void removeTree(const QString& path);

    /** Drops the locks whose time has run out. */
    void purgeExpired();
    /** The locks held, expired ones not yet dropped included. */
    qsizetype count() const { return mByToken.size(); }

public Q_SLOTS:
    /**
     * A change of the share (as Exchange::signalFilesChanged() tells it): what was deleted
     * takes its locks along, and so does the source of a move and what a move replaced below
     * its destination; a lock on the destination itself stays and covers what came.
     */
    void slotFilesChanged(const QString& change, const QString& path, const QString& to);

Q_SIGNALS:
    /** A lock on @a path was taken, or ended (unlocked, expired or gone with its resource). */
    void signalChanged(const QString& path, bool locked);

private:
    void drop(const QByteArray& token);
    QList<QByteArray> rootedAt(const QString& path) const;
    QList<QByteArray> rootedBelow(const QString& path) const;
    QList<QByteArray> coveringTokens(const QString& path) const;
    qint64 boundedTimeout(qint64 requestedSecs) const;
    bool isLive(const DavLock& lock) const;
    bool submittedCovers(const QString& path, const QList<QByteArray>& submitted);

    Limits mLimits;
    Clock mClock;
    QHash<QByteArray, DavLock> mByToken;
    // Root path to token: the locks of a subtree are one range of keys ("a/b", then "a/b/...").
    QMultiMap<QString, QByteArray> mByRoot;
    // Expiry time to token, soonest first.
    QMultiMap<qint64, QByteArray> mByExpiry;
    QHash<QString, int> mPerAddress;
    // When a LOCK was last refused as one too many, to tell of it once in a while.
    std::optional<qint64> mLastRefusalMsecs;
    QTimer* mPurgeTimer;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(DavLocks::Reaches)

#endif // FILESHARE_DAVLOCKS_H
