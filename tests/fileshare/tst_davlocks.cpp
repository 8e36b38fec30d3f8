// SPDX-License-Identifier: MIT
#include "DavLocks.h"

#include "LockXml.h"

#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <memory>

// Checks a table of WebDAV locks and the XML that carries them, without files or a network. Cases
// that need a store build a fresh one, so no lock carries over from one case or row to the next.
// Time is a number the test adds to, so expiry is checked to the millisecond without waiting.
// Conflicts and blocked changes come from tables of short lock descriptions, while limits, expiry
// and tree removal are followed step by step. The XML cases parse a request, pass its owner
// through a store and read the answer back with a parser.
class tst_DavLocks : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs the private slots as tests. A slot whose name ends in _data is run before its
    // namesake, which then runs once for each row added.
    void conflicts_data();
    void conflicts();
    void blocksChanges_data();
    void blocksChanges();
    void grantsBoundedTimeouts_data();
    void grantsBoundedTimeouts();
    void expires();
    void refreshesAndUnlocksWithinScope();
    void boundsLockCount();
    void boundsOwner();
    void removesLocksOfTree();
    void makesUnguessableTokens();
    void parsesLockInfo_data();
    void parsesLockInfo();
    void writesOwnerBack();
    void writesConflicts();
};

namespace {

using Reaches = DavLocks::Reaches;

// A store on a clock the test moves by hand.
struct Store
{
    // The clock counts milliseconds while timeouts are given in seconds. The lambda holds its own
    // reference to the number, and now is declared before locks because members are initialised in
    // that order.
    explicit Store(const DavLocks::Limits& limits = DavLocks::Limits())
        : now(std::make_shared<qint64>(1000)), locks(limits, [n = now]() { return *n; })
    { }
    std::shared_ptr<qint64> now;
    DavLocks locks;

    // Drops the outcome and returns only the lock; a caller that needs to know whether it was
    // granted checks that the token is not empty.
    DavLock take(const QString& path, bool exclusive, bool deep, qint64 secs = 600,
                 const QString& address = QStringLiteral("127.0.0.1"))
    {
        const DavLocks::Result result =
                locks.lock(path, exclusive, deep, QByteArray(), secs, address);
        return result.lock;
    }
};

// "x": exclusive, "s": shared; "0" or "i" for the depth; then the path. "xi a" is an exclusive
// deep lock on a.
struct HeldLock
{
    bool exclusive;
    bool deep;
    QString path;
};

// The third character is only a separator, so "xi " gives an empty path, which names the share
// itself. The text needs at least its two letters, as at() does not check its index.
HeldLock heldLock(const QString& text)
{
    return { text.at(0) == QLatin1Char('x'), text.at(1) == QLatin1Char('i'), text.mid(3) };
}

} // namespace

// Each row takes the held lock first and then asks for the wanted one. A conflict needs an overlap
// of the two scopes and at least one exclusive lock.
void tst_DavLocks::conflicts_data()
{
    QTest::addColumn<QString>("held");
    QTest::addColumn<QString>("wanted");
    QTest::addColumn<bool>("conflict");
    QTest::newRow("two exclusive") << "x0 a"
                                   << "x0 a" << true;
    QTest::newRow("two shared") << "s0 a"
                                << "s0 a" << false;
    QTest::newRow("exclusive over shared") << "s0 a"
                                           << "x0 a" << true;
    QTest::newRow("shared over exclusive") << "x0 a"
                                           << "s0 a" << true;
    QTest::newRow("inside a deep lock") << "xi d"
                                        << "x0 d/e/f" << true;
    QTest::newRow("shared inside deep shared") << "si d"
                                               << "s0 d/e" << false;
    // The same kind of pair as the deep case above, but a lock of depth 0 on a folder does not
    // reach its members.
    QTest::newRow("inside a shallow lock") << "x0 d"
                                           << "x0 d/e" << false;
    // Depth counts in the new lock too: a deep lock on d would cover d/e/f, so a lock already held
    // below stands in its way.
    QTest::newRow("deep over a member") << "x0 d/e/f"
                                        << "xi d" << true;
    QTest::newRow("shallow over a member") << "x0 d/e"
                                           << "x0 d" << false;
    QTest::newRow("deep shared over shared") << "s0 d/e"
                                             << "si d" << false;
    // The empty path is above everything, though "a/b" does not begin with "/"; a test for the
    // path plus a slash would miss this case.
    QTest::newRow("the share itself, deep") << "xi "
                                            << "x0 a/b" << true;
    QTest::newRow("deep over the share") << "x0 a/b"
                                         << "xi " << true;
    // "a/bc" begins with the text "a/b" but is not below it: only a whole path segment counts.
    QTest::newRow("sibling with a longer name") << "xi a/b"
                                                << "x0 a/bc" << false;
    // '-' sorts before '/', so "a/b-c" falls between "a/b" and "a/b/c" in a sorted list.
    // Neighbours in that order are not always parent and child.
    QTest::newRow("sibling sorting between") << "xi a/b"
                                             << "x0 a/b-c" << false;
    QTest::newRow("deep over a sibling") << "x0 a/b-c"
                                         << "xi a/b" << false;
    QTest::newRow("parent of a deep lock") << "xi a/b"
                                           << "x0 a" << false;
}

void tst_DavLocks::conflicts()
{
    QFETCH(QString, held);
    QFETCH(QString, wanted);
    QFETCH(bool, conflict);
    Store store;
    const HeldLock first = heldLock(held);
    const HeldLock second = heldLock(wanted);
    // A first lock that was refused would make the row meaningless, so its grant is checked before
    // the second is asked for.
    QVERIFY(!store.take(first.path, first.exclusive, first.deep).token.isEmpty());
    const DavLocks::Result result = store.locks.lock(second.path, second.exclusive, second.deep,
                                                     QByteArray(), 60, QStringLiteral("::1"));
    QCOMPARE(result.outcome == DavLocks::Outcome::Conflict, conflict);
    // The conflict names the path where the held lock was taken, not the one wanted: with "xi d"
    // held and d/e/f wanted, the list is just d.
    QCOMPARE(result.conflicts, conflict ? QStringList{ first.path } : QStringList());
    // A refused lock must leave nothing behind, so the count stays at 1.
    QCOMPARE(store.locks.count(), conflict ? 1 : 2);
}

// Each row names the locks held, the tokens sent along, the path to change and how far the change
// reaches; blocked lists the paths of the locks that still forbid it.
void tst_DavLocks::blocksChanges_data()
{
    QTest::addColumn<QStringList>("held");
    // Indexes into held of the tokens the client submits.
    QTest::addColumn<QList<int>>("submitted");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("reach");
    QTest::addColumn<QStringList>("blocked");
    const int resource = DavLocks::Resource;
    const int membership = DavLocks::Membership;
    // For a change that adds, removes or replaces a whole path: it touches the parent's list of
    // members as well as what lies below. The flags travel as an int and become Reaches again in
    // the test.
    const int tree = DavLocks::Membership | DavLocks::Members;
    const QStringList none;
    QTest::newRow("unlocked") << QStringList{ "x0 b" } << QList<int>() << "a" << tree << none;
    QTest::newRow("locked file") << QStringList{ "x0 a" } << QList<int>() << "a" << resource
                                 << QStringList{ "a" };
    QTest::newRow("own token") << QStringList{ "x0 a" } << QList<int>{ 0 } << "a" << tree << none;
    // A valid token is no pass by itself; it has to belong to a lock that covers the path. The
    // token of b does nothing for a.
    QTest::newRow("another lock's token") << QStringList{ "x0 a", "x0 b" } << QList<int>{ 1 } << "a"
                                          << resource << QStringList{ "a" };
    // The answer names d, where the lock was taken, because that is the lock whose token the
    // client lacks.
    QTest::newRow("member of a deep lock")
            << QStringList{ "xi d" } << QList<int>() << "d/e/f" << resource << QStringList{ "d" };
    QTest::newRow("member with the folder's token")
            << QStringList{ "xi d" } << QList<int>{ 0 } << "d/e/f" << tree << none;
    // This row and the next two mark the edge of a shallow folder lock: it guards the list of
    // direct members, so creating d/e is blocked, while writing into d/e or creating d/e/f is not.
    QTest::newRow("content under a shallow folder lock")
            << QStringList{ "x0 d" } << QList<int>() << "d/e" << resource << none;
    QTest::newRow("new member of a shallow folder lock")
            << QStringList{ "x0 d" } << QList<int>() << "d/e" << membership << QStringList{ "d" };
    QTest::newRow("shallow lock two levels up")
            << QStringList{ "x0 d" } << QList<int>() << "d/e/f" << membership << none;
    QTest::newRow("folder with a locked member")
            << QStringList{ "x0 d/e/f", "x0 d/g" } << QList<int>() << "d" << tree
            << QStringList{ "d/e/f", "d/g" };
    // The token for d/e/f opens only that lock; d/g still blocks the change to the whole folder.
    QTest::newRow("folder with one member's token")
            << QStringList{ "x0 d/e/f", "x0 d/g" } << QList<int>{ 0 } << "d" << tree
            << QStringList{ "d/g" };
    // Without the flags for members, a lock below the folder does not matter.
    QTest::newRow("folder content only")
            << QStringList{ "x0 d/e" } << QList<int>() << "d" << resource << none;
    // Holders of shared locks on one resource need not know each other's tokens: one of them is
    // enough.
    QTest::newRow("one of two shared locks")
            << QStringList{ "s0 a", "s0 a" } << QList<int>{ 1 } << "a" << resource << none;
    // The shared lock on d/e has a token that is not sent, yet the one of the deep lock on d
    // covers d/e too and is enough.
    QTest::newRow("shared member, deep token above")
            << QStringList{ "si d", "s0 d/e" } << QList<int>{ 0 } << "d/e" << tree << none;
    QTest::newRow("the share with a lock deep inside")
            << QStringList{ "x0 a/b/c" } << QList<int>() << "" << tree << QStringList{ "a/b/c" };
    // Only the token of a/b/c is sent. The lock on a/b-c sorts between the folder and its member,
    // and the row fails if it is taken for a member.
    QTest::newRow("sibling sorting between")
            << QStringList{ "x0 a/b-c", "x0 a/b/c" } << QList<int>{ 1 } << "a/b" << tree << none;
}

void tst_DavLocks::blocksChanges()
{
    QFETCH(QStringList, held);
    QFETCH(QList<int>, submitted);
    QFETCH(QString, path);
    QFETCH(int, reach);
    QFETCH(QStringList, blocked);
    Store store;
    QList<QByteArray> tokens;
    for (const QString& text : held) {
        const HeldLock lock = heldLock(text);
        tokens.append(store.take(lock.path, lock.exclusive, lock.deep).token);
        // An empty token here would mean that the row's own locks conflict, and the result below
        // would say nothing.
        QVERIFY(!tokens.last().isEmpty());
    }
    // A token that belongs to no lock goes first in every row, so an unknown token must neither
    // open a lock nor spoil the ones after it.
    QList<QByteArray> sent{ QByteArrayLiteral("urn:uuid:00000000-0000-0000-0000-000000000000") };
    for (int index : submitted)
        sent.append(tokens.at(index));
    QStringList found = store.locks.blockers(path, Reaches(reach), sent);
    // The rows list their paths in sorted order; the order in which blockers() finds them is not
    // part of the check.
    found.sort();
    QCOMPARE(found, blocked);
}

void tst_DavLocks::grantsBoundedTimeouts_data()
{
    QTest::addColumn<QString>("header");
    QTest::addColumn<qint64>("granted");
    // With no header the client gets the longest timeout allowed, which the test passes as 3600.
    QTest::newRow("none") << "" << qint64(3600);
    QTest::newRow("seconds") << "Second-60" << qint64(60);
    QTest::newRow("letter case") << "second-61" << qint64(61);
    QTest::newRow("infinite") << "Infinite" << qint64(3600);
    // Fits in 32 unsigned bits but not in 32 signed ones; it has to be cut to the bound and must
    // not turn negative.
    QTest::newRow("over the bound") << "Second-4100000000" << qint64(3600);
    // One more than a qint64 can hold. A number too large to convert still means a long timeout,
    // so it gets the bound.
    QTest::newRow("2^63") << "Second-9223372036854775808" << qint64(3600);
    QTest::newRow("a thousand digits")
            << "Second-" + QString(1000, QLatin1Char('9')) << qint64(3600);
    // Raised to one second, as a lock granted for zero seconds would have expired at once.
    QTest::newRow("zero") << "Second-0" << qint64(1);
    // The header is a list of wishes in order: the two that cannot be read are passed over, and 20
    // wins because it comes before 30.
    QTest::newRow("first understood") << "Minute-3, Second-x, Second-20, Second-30" << qint64(20);
    QTest::newRow("infinite first") << "Infinite, Second-4100000000" << qint64(3600);
    // A negative number counts as unreadable and falls back to 3600, unlike zero, which is read
    // and raised to 1.
    QTest::newRow("negative") << "Second--5" << qint64(3600);
    QTest::newRow("garbage") << "tomorrow" << qint64(3600);
}

void tst_DavLocks::grantsBoundedTimeouts()
{
    QFETCH(QString, header);
    QFETCH(qint64, granted);
    QCOMPARE(DavLocks::grantedTimeout(header, 3600), granted);
}

// The clock starts at 1000, so a lock of 10 seconds ends at 11000 and still holds at 10999. The
// refresh at that moment moves the end to 20999: the lock applies at 20998 and is gone at 20999,
// so the last millisecond is not included.
void tst_DavLocks::expires()
{
    Store store;
    QSignalSpy changed(&store.locks, &DavLocks::signalChanged);
    const DavLock lock = store.take(QStringLiteral("a"), true, false, 10);
    QCOMPARE(lock.timeoutSecs, 10);
    QCOMPARE(changed.size(), 1);
    *store.now += 9999;
    QVERIFY(store.locks.isLocked(QStringLiteral("a")));
    // A refresh starts the timeout afresh.
    QVERIFY(store.locks.refresh(lock.token, QStringLiteral("a"), 10));
    *store.now += 9999;
    QVERIFY(store.locks.applies(QStringLiteral("a"), lock.token));
    *store.now += 1;
    // Lazily: an expired lock is in nobody's way and dropped when met.
    QVERIFY(!store.locks.isLocked(QStringLiteral("a")));
    QCOMPARE(store.locks.count(), 0);
    // One signal for the grant and one for the expiry; the refresh in between sends none, as the
    // path stayed locked.
    QCOMPARE(changed.size(), 2);
    QCOMPARE(changed.last(), QVariantList({ QStringLiteral("a"), false }));
    // Periodically: locks nobody asks about go too.
    store.take(QStringLiteral("b"), true, false, 5);
    store.take(QStringLiteral("c"), true, false, 50);
    *store.now += 5000;
    // The lock on b has reached its end but is still counted, because count() does not look at the
    // clock. purgeExpired() then drops it without anyone asking for b.
    QCOMPARE(store.locks.count(), 2);
    store.locks.purgeExpired();
    QCOMPARE(store.locks.count(), 1);
    QVERIFY(store.locks.isLocked(QStringLiteral("c")));
}

void tst_DavLocks::refreshesAndUnlocksWithinScope()
{
    Store store;
    const DavLock deep = store.take(QStringLiteral("d"), true, true);
    const DavLock file = store.take(QStringLiteral("f"), true, false);
    // A member of a deep lock names it; a resource outside it does not.
    QVERIFY(store.locks.refresh(deep.token, QStringLiteral("d/e/f"), 60));
    QVERIFY(!store.locks.refresh(deep.token, QStringLiteral("f"), 60));
    QVERIFY(!store.locks.refresh("urn:uuid:nothing", QStringLiteral("d"), 60));
    // Both tokens are valid, but neither lock covers the path named with it, so nothing is
    // removed.
    QVERIFY(!store.locks.unlock(file.token, QStringLiteral("d")));
    QVERIFY(!store.locks.unlock(deep.token, QStringLiteral("f")));
    QCOMPARE(store.locks.count(), 2);
    // Unlocking through a member removes the whole lock, not just the member's part of it, so the
    // same token fails on d afterwards.
    QVERIFY(store.locks.unlock(deep.token, QStringLiteral("d/e")));
    QVERIFY(!store.locks.isLocked(QStringLiteral("d/e")));
    QVERIFY(!store.locks.unlock(deep.token, QStringLiteral("d")));
    QCOMPARE(store.locks.covering(QStringLiteral("f")).size(), 1);
}

// A client asking for lock after lock gets no more than its share, and the store no more than
// its bound; what expires or is unlocked makes room again.
void tst_DavLocks::boundsLockCount()
{
    DavLocks::Limits limits;
    Store store(limits);
    int granted = 0, refused = 0;
    for (int i = 0; i < 100000; ++i) {
        // Each address asks 25 times in a row, and 2500 addresses take turns until they repeat
        // after 62500 requests. Spreading them like this lets the bound of the whole store be
        // reached and not only that of one address.
        const QString address = QStringLiteral("10.0.%1.%2").arg(i / 250 % 250).arg(i % 250 / 25);
        const DavLocks::Result result = store.locks.lock(QStringLiteral("f%1").arg(i), true, false,
                                                         QByteArray(), 60, address);
        result.outcome == DavLocks::Outcome::Granted ? ++granted : ++refused;
        // Every path is new, so a refusal can come only from a bound.
        QVERIFY(result.outcome != DavLocks::Outcome::Conflict);
    }
    // Exactly the bound is granted: the clock stands still, so no lock expires and makes room
    // during the loop.
    QCOMPARE(granted, limits.maxLocks);
    QCOMPARE(store.locks.count(), limits.maxLocks);

    limits.maxLocks = 5;
    limits.maxLocksPerAddress = 3;
    Store small(limits);
    const QString a = QStringLiteral("192.0.2.1");
    const QString b = QStringLiteral("192.0.2.2");
    QList<QByteArray> fromA;
    for (int i = 0; i < 3; ++i)
        fromA.append(small.take(QStringLiteral("a%1").arg(i), true, false, 10, a).token);
    // The store holds 3 of its 5 locks, so it is the share of this address that is used up.
    QCOMPARE(small.locks.lock(QStringLiteral("a3"), true, false, QByteArray(), 10, a).outcome,
             DavLocks::Outcome::TooMany);
    QVERIFY(!small.take(QStringLiteral("b0"), true, false, 100, b).token.isEmpty());
    QVERIFY(!small.take(QStringLiteral("b1"), true, false, 100, b).token.isEmpty());
    // Now the store is full with 3 locks of a and 2 of b, though b is still below its own share of
    // 3.
    QCOMPARE(small.locks.lock(QStringLiteral("b2"), true, false, QByteArray(), 10, b).outcome,
             DavLocks::Outcome::TooMany);
    // One unlock leaves 4 locks, which lets b take its third and fill the store again.
    QVERIFY(small.locks.unlock(fromA.first(), QStringLiteral("a0")));
    QVERIFY(!small.take(QStringLiteral("b2"), true, false, 100, b).token.isEmpty());
    QCOMPARE(small.locks.lock(QStringLiteral("b3"), true, false, QByteArray(), 10, b).outcome,
             DavLocks::Outcome::TooMany);
    *small.now += 10000;
    QVERIFY(!small.take(QStringLiteral("a9"), true, false, 10, a).token.isEmpty());
    // After ten seconds the two remaining locks of a have run out, which made room for a9. It
    // stands beside the three of b, which were taken for 100 seconds.
    QCOMPARE(small.locks.count(), 4);

    // Shared locks on one resource, each from its own address: every look-up reads them all.
    limits = DavLocks::Limits();
    // The other bounds are back at their defaults, so the small numbers above play no part in what
    // follows.
    limits.maxLocksPerResource = 2;
    Store shared(limits);
    QVERIFY(!shared.take(QStringLiteral("s"), false, false, 100, a).token.isEmpty());
    QVERIFY(!shared.take(QStringLiteral("s"), false, false, 100, b).token.isEmpty());
    // Comes from an address that holds nothing yet, so only the bound for one resource can refuse
    // it.
    const DavLocks::Result third = shared.locks.lock(QStringLiteral("s"), false, false,
                                                     QByteArray(), 10, QStringLiteral("c"));
    QCOMPARE(third.outcome, DavLocks::Outcome::TooMany);
    // A refusal is worth a line in the log once in ten seconds.
    QVERIFY(third.firstRefusal);
    // The first refusal came at 1000, and the one at 10999 is still quiet. The one at 11000 is
    // reported, so the ten seconds run from the last reported refusal and quiet ones do not extend
    // them.
    QVERIFY(!shared.locks.lock(QStringLiteral("s"), false, false, QByteArray(), 10, a)
                     .firstRefusal);
    *shared.now += 9999;
    QVERIFY(!shared.locks.lock(QStringLiteral("s"), false, false, QByteArray(), 100, a)
                     .firstRefusal);
    *shared.now += 1;
    QVERIFY(shared.locks.lock(QStringLiteral("s"), false, false, QByteArray(), 100, a)
                    .firstRefusal);
}

void tst_DavLocks::boundsOwner()
{
    Store store;
    // One byte over the limit is refused and exactly the limit is accepted, so the bound itself is
    // allowed.
    const QByteArray big(store.locks.limits().maxOwnerBytes + 1, 'x');
    QCOMPARE(store.locks.lock(QStringLiteral("a"), true, false, big, 60, QString()).outcome,
             DavLocks::Outcome::OwnerTooLarge);
    QCOMPARE(store.locks.count(), 0);
    const QByteArray fits(store.locks.limits().maxOwnerBytes, 'x');
    const DavLocks::Result result =
            store.locks.lock(QStringLiteral("a"), true, false, fits, 60, QString());
    QCOMPARE(result.outcome, DavLocks::Outcome::Granted);
    // The owner is kept byte for byte and not cut to fit.
    QCOMPARE(result.lock.owner, fits);
}

// DELETE takes the locks of what it removes along; so does MOVE for its source and for what it
// replaced.
void tst_DavLocks::removesLocksOfTree()
{
    Store store;
    // Shared locks, because deep exclusive ones on a, a/b and a/b/c would conflict with each
    // other. The names a-b and ab begin with the same letter but lie outside the tree.
    for (const QString path : { "a", "a/b", "a/b/c", "a-b", "ab", "b" })
        store.take(path, false, true);
    QSignalSpy changed(&store.locks, &DavLocks::signalChanged);
    store.locks.removeTree(QStringLiteral("a"));
    // One signal for each lock removed: a, a/b and a/b/c.
    QCOMPARE(changed.size(), 3);
    QCOMPARE(store.locks.count(), 3);
    QVERIFY(!store.locks.isLocked(QStringLiteral("a/b/c")));
    QVERIFY(store.locks.isLocked(QStringLiteral("a-b")));
    QVERIFY(store.locks.isLocked(QStringLiteral("ab")));
    // The empty path is the share, so removing its tree clears the store.
    store.locks.removeTree(QString());
    QCOMPARE(store.locks.count(), 0);

    // A move: the source's locks go, the destination's own stays, those below it go.
    for (const QString path : { "s", "s/x", "t", "t/y", "t/y/z" })
        store.take(path, true, false);
    // Of the five locks, s and s/x go with the source, and t/y and t/y/z go with the content that
    // was replaced. The lock on t stays, as it belongs to the name, which still exists.
    store.locks.slotFilesChanged(QStringLiteral("moved"), QStringLiteral("s"), QStringLiteral("t"));
    QCOMPARE(store.locks.count(), 1);
    QVERIFY(store.locks.isLocked(QStringLiteral("t")));
    // An upload changes content only, so the lock survives it; the deletion below takes it.
    store.locks.slotFilesChanged(QStringLiteral("uploaded"), QStringLiteral("t"), QString());
    QCOMPARE(store.locks.count(), 1);
    store.locks.slotFilesChanged(QStringLiteral("deleted"), QStringLiteral("t"), QString());
    QCOMPARE(store.locks.count(), 0);
}

void tst_DavLocks::makesUnguessableTokens()
{
    Store store;
    QSet<QByteArray> seen;
    // The clock stands still and all requests come from the same address, so the default limits
    // have to allow one address 1000 locks at a time.
    for (int i = 0; i < 1000; ++i) {
        const QByteArray token = store.take(QStringLiteral("s%1").arg(i), false, false).token;
        QVERIFY(token.startsWith("urn:uuid:"));
        // "urn:uuid:" has 9 characters and the text of a UUID has 36, 32 digits and 4 hyphens. The
        // version digit follows 8 digits, a hyphen, 4 digits and a hyphen, at index 14.
        QCOMPARE(token.size(), 9 + 36);
        // Version 4: random, not derived from a time or an address.
        QCOMPARE(token.at(9 + 14), '4');
        seen.insert(token);
    }
    QCOMPARE(seen.size(), 1000);
}

// In a valid row ownerText is text that the parsed owner has to contain; an empty one means no
// owner at all. Rows that are not valid leave the other columns unused.
void tst_DavLocks::parsesLockInfo_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("exclusive");
    QTest::addColumn<QByteArray>("ownerText");
    QTest::newRow("exclusive with owner")
            << QByteArray("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
                          "<D:lockinfo xmlns:D='DAV:'><D:lockscope><D:exclusive/></D:lockscope>"
                          "<D:locktype><D:write/></D:locktype><D:owner><D:href>"
                          "http://example.org/~ejw/contact.html</D:href></D:owner></D:lockinfo>")
            << true << true << QByteArray("http://example.org/~ejw/contact.html");
    // The type comes before the scope here, and the names have no prefix: neither order nor prefix
    // may matter.
    QTest::newRow("shared, default namespace")
            << QByteArray("<lockinfo xmlns=\"DAV:\"><locktype><write/></locktype>"
                          "<lockscope><shared/></lockscope><owner>litmus test suite</owner>"
                          "</lockinfo>")
            << true << false << QByteArray("litmus test suite");
    // An unknown element is passed over together with its content instead of failing the request,
    // and the owner inside it does not become the lock's.
    QTest::newRow("no owner, unknown element")
            << QByteArray("<a:lockinfo xmlns:a=\"DAV:\" xmlns:z=\"urn:z\"><z:x><a:owner/></z:x>"
                          "<a:lockscope><a:exclusive/></a:lockscope><a:locktype><a:write/>"
                          "</a:locktype></a:lockinfo>")
            << true << true << QByteArray();
    // Scope and type are complete, but the root is never closed. The body must be read to its end
    // before it is accepted.
    QTest::newRow("malformed") << QByteArray(
            "<D:lockinfo xmlns:D='DAV:'><D:lockscope><D:exclusive/></D:lockscope>"
            "<D:locktype><D:write/></D:locktype>")
                               << false << false << QByteArray();
    QTest::newRow("mismatched tags")
            << QByteArray("<D:lockinfo xmlns:D='DAV:'><D:lockscope><D:exclusive/></D:locktype>"
                          "</D:lockinfo>")
            << false << false << QByteArray();
    // Each level repeats the one before ten times, so &c; would grow to 1000 letters, and one more
    // level to 10000. The whole request is refused, not just its owner.
    QTest::newRow("entity expansion")
            << QByteArray("<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\">"
                          "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                          "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
                          "<D:lockinfo xmlns:D='DAV:'><D:lockscope><D:exclusive/></D:lockscope>"
                          "<D:locktype><D:write/></D:locktype><D:owner>&c;</D:owner>"
                          "</D:lockinfo>")
            << false << false << QByteArray();
    // The entity points at a local file; the request is refused, so no file content can end up in
    // an owner that is sent back.
    QTest::newRow("external entity")
            << QByteArray("<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY e SYSTEM "
                          "\"file:///etc/passwd\">]><D:lockinfo xmlns:D='DAV:'><D:lockscope>"
                          "<D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
                          "<D:owner>&e;</D:owner></D:lockinfo>")
            << false << false << QByteArray();
    QTest::newRow("another root") << QByteArray("<D:propfind xmlns:D='DAV:'/>") << false << false
                                  << QByteArray();
    // The element names are right, but without the DAV: namespace they are other elements.
    QTest::newRow("no namespace") << QByteArray(
            "<lockinfo><lockscope><exclusive/></lockscope><locktype><write/>"
            "</locktype></lockinfo>")
                                  << false << false << QByteArray();
    QTest::newRow("no scope") << QByteArray(
            "<D:lockinfo xmlns:D='DAV:'><D:locktype><D:write/></D:locktype>"
            "</D:lockinfo>") << false
                              << false << QByteArray();
    // Only write locks are accepted; a different type is an error and is not treated as write.
    QTest::newRow("another type") << QByteArray(
            "<D:lockinfo xmlns:D='DAV:'><D:lockscope><D:shared/></D:lockscope>"
            "<D:locktype><D:read/></D:locktype></D:lockinfo>")
                                  << false << false << QByteArray();
    QTest::newRow("empty") << QByteArray() << false << false << QByteArray();
    // Well-formed and complete, so the refusal comes from the 100 nested elements inside the
    // owner.
    QTest::newRow("deep owner")
            << QByteArray("<D:lockinfo xmlns:D='DAV:'><D:lockscope><D:shared/></D:lockscope>"
                          "<D:locktype><D:write/></D:locktype><D:owner>")
                    + QByteArray("<a>").repeated(100) + QByteArray("</a>").repeated(100)
                    + QByteArray("</D:owner></D:lockinfo>")
            << false << false << QByteArray();
}

void tst_DavLocks::parsesLockInfo()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, valid);
    QFETCH(bool, exclusive);
    QFETCH(QByteArray, ownerText);
    QString error;
    const std::optional<LockXml::LockInfo> info = LockXml::parseLockInfo(body, &error);
    QCOMPARE(bool(info), valid);
    // A refused body has to explain itself in error. The return matters as well, since info is
    // empty and must not be dereferenced below.
    if (!valid) {
        QVERIFY(!error.isEmpty());
        return;
    }
    QCOMPARE(info->exclusive, exclusive);
    // The owner keeps its markup, so the expected text is only a part of it. Any value contains an
    // empty text, which is why the next check compares emptiness too.
    QVERIFY(info->owner.contains(ownerText));
    QCOMPARE(info->owner.isEmpty(), ownerText.isEmpty());
}

// The owner comes back in the lock's discovery as the client sent it: its elements in their
// own namespaces, its attributes and text whole, markup in the text escaped.
void tst_DavLocks::writesOwnerBack()
{
    const QByteArray body("<L:lockinfo xmlns:L='DAV:' xmlns:X='urn:example'><L:lockscope>"
                          "<L:shared/></L:lockscope><L:locktype><L:write/></L:locktype>"
                          "<L:owner><X:who X:kind=\"person\">Ann &amp; &lt;Bo&gt;</X:who>"
                          "<L:href>mailto:ann@example.org</L:href></L:owner></L:lockinfo>");
    // The error text is optional: a null pointer is passed here.
    const std::optional<LockXml::LockInfo> info = LockXml::parseLockInfo(body, nullptr);
    QVERIFY(info);
    Store store;
    const DavLocks::Result result = store.locks.lock(QStringLiteral("d"), info->exclusive, true,
                                                     info->owner, 120, QString());
    QCOMPARE(result.outcome, DavLocks::Outcome::Granted);
    const QByteArray answer = LockXml::lockBody(result.lock, 120, QStringLiteral("/files/d/"));

    // Read back with a parser instead of being compared as bytes, so the writer is free to choose
    // prefixes as long as namespaces, names and order are right.
    QXmlStreamReader reader(answer);
    QStringList seen;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            QString item =
                    reader.namespaceUri().toString() + QLatin1Char(' ') + reader.name().toString();
            // An attribute is added with its own namespace, so X:kind="person" on X:who gives
            // "urn:example who @urn:example kind=person".
            for (const QXmlStreamAttribute& attribute : reader.attributes())
                item += QStringLiteral(" @%1 %2=%3")
                                .arg(attribute.namespaceUri(), attribute.name(), attribute.value());
            seen.append(item);
        } else if (reader.isCharacters() && !reader.isWhitespace()) {
            // The reader has already resolved the escapes, so "Ann &amp; &lt;Bo&gt;" must show up
            // as "Ann & <Bo>". Escaping once too often or not at all would change it or break the
            // XML.
            seen.append(QStringLiteral("text ") + reader.text().toString());
        }
    }
    QVERIFY2(!reader.hasError(), qPrintable(reader.errorString()));
    // The deep lock is written as "infinity" and its 120 seconds as "Second-120". The token and
    // the root path stand in href elements of their own.
    const QStringList expected{
        "DAV: prop",
        "DAV: lockdiscovery",
        "DAV: activelock",
        "DAV: locktype",
        "DAV: write",
        "DAV: lockscope",
        "DAV: shared",
        "DAV: depth",
        "text infinity",
        "DAV: owner",
        "urn:example who @urn:example kind=person",
        "text Ann & <Bo>",
        "DAV: href",
        "text mailto:ann@example.org",
        "DAV: timeout",
        "text Second-120",
        "DAV: locktoken",
        "DAV: href",
        "text " + QString::fromLatin1(result.lock.token),
        "DAV: lockroot",
        "DAV: href",
        "text /files/d/",
    };
    QCOMPARE(seen, expected);
}

void tst_DavLocks::writesConflicts()
{
    // The '&' in the member's name has to be escaped on the way out, or the reader below would
    // stop with an error.
    const QByteArray answer =
            LockXml::conflictBody(QStringLiteral("/files/d/"), { QStringLiteral("/files/d/x&y") });
    QXmlStreamReader reader(answer);
    QStringList texts;
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::Characters && !reader.isWhitespace())
            texts.append(reader.text().toString());
    }
    QVERIFY(!reader.hasError());
    // The member that is locked gets 423, and the folder asked for gets 424, because it failed
    // only on account of that member.
    QCOMPARE(texts,
             QStringList({ "/files/d/x&y", "HTTP/1.1 423 Locked", "/files/d/",
                           "HTTP/1.1 424 Failed Dependency" }));
    // The condition's name becomes an element inside error, in the DAV: namespace, so a client can
    // tell the cause without reading any text.
    QXmlStreamReader error(LockXml::errorBody(QStringLiteral("lock-token-submitted"),
                                              { QStringLiteral("/files/a") }));
    QVERIFY(error.readNextStartElement());
    QCOMPARE(error.name(), QLatin1String("error"));
    QVERIFY(error.readNextStartElement());
    QCOMPARE(error.name(), QLatin1String("lock-token-submitted"));
    QCOMPARE(error.namespaceUri(), QLatin1String("DAV:"));
}

// Runs without a GUI application. The test class is declared in a .cpp file with Q_OBJECT, so its
// moc code has to be included below the class.
QTEST_GUILESS_MAIN(tst_DavLocks)
#include "tst_davlocks.moc"
