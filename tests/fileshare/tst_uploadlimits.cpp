// SPDX-License-Identifier: MIT
#include "UploadLimits.h"

#include <QTest>

class tst_UploadLimits : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void reservesAnnouncedLengths();
    void checksBytesBeyondTheReservation();
    void keepsTheMinimumFree();
    void admitsAllWhenFreeSpaceUnknown();
    void progressFloor_data();
    void progressFloor();
};

namespace {

constexpr qint64 MiB = 1024 * 1024;

} // namespace

// Three uploads of 200 MiB with 255 MiB free: one fits, and the others only once it is gone.
void tst_UploadLimits::reservesAnnouncedLengths()
{
    qint64 free = 255 * MiB;
    auto pool = std::make_shared<SpaceReservations>([&free]() { return free; });
    std::shared_ptr<SpaceReservation> first = pool->reserve(200 * MiB, 0);
    QVERIFY(first);
    QVERIFY(!pool->reserve(200 * MiB, 0));
    QVERIFY(pool->reserve(55 * MiB, 0));
    QCOMPARE(pool->reserved(), 200 * MiB);
    // Written bytes leave the reservation for the free space: the sum stays the same.
    QVERIFY(first->consume(150 * MiB));
    free -= 150 * MiB;
    QCOMPARE(first->outstanding(), 50 * MiB);
    QVERIFY(!pool->reserve(56 * MiB, 0));
    QVERIFY(pool->reserve(55 * MiB, 0));
    // A failed or finished upload gives back what it did not write.
    first.reset();
    QCOMPARE(pool->reserved(), 0);
    QVERIFY(pool->reserve(105 * MiB, 0));
}

// A chunked body reserves nothing in advance: each write must fit beside the others.
void tst_UploadLimits::checksBytesBeyondTheReservation()
{
    qint64 free = 10 * MiB;
    auto pool = std::make_shared<SpaceReservations>([&free]() { return free; });
    const std::shared_ptr<SpaceReservation> sized = pool->reserve(6 * MiB, 0);
    const std::shared_ptr<SpaceReservation> chunked = pool->reserve(0, 0);
    QVERIFY(sized && chunked);
    QVERIFY(chunked->consume(3 * MiB));
    free -= 3 * MiB;
    QVERIFY(!chunked->consume(2 * MiB));
    QVERIFY(chunked->consume(MiB));
    free -= MiB;
    // Within its reservation an upload is never refused, even when others took the rest.
    QVERIFY(sized->consume(6 * MiB));
    free -= 6 * MiB;
    QCOMPARE(pool->reserved(), 0);
    // Past it, its bytes are checked like any other.
    QVERIFY(!sized->consume(1));
}

void tst_UploadLimits::keepsTheMinimumFree()
{
    const auto pool = std::make_shared<SpaceReservations>([]() { return 8 * MiB; });
    const qint64 keep = 5 * MiB + MiB / 2;
    const std::shared_ptr<SpaceReservation> one = pool->reserve(MiB, keep);
    const std::shared_ptr<SpaceReservation> two = pool->reserve(MiB, keep);
    QVERIFY(one && two);
    QVERIFY(!pool->reserve(MiB, keep));
    QVERIFY(pool->reserve(MiB / 2, keep));
    const std::shared_ptr<SpaceReservation> chunked = pool->reserve(0, keep);
    QVERIFY(chunked);
    QVERIFY(!chunked->consume(MiB));
}

void tst_UploadLimits::admitsAllWhenFreeSpaceUnknown()
{
    const auto pool = std::make_shared<SpaceReservations>([]() { return qint64(-1); });
    const std::shared_ptr<SpaceReservation> huge = pool->reserve(qint64(1) << 50, 0);
    QVERIFY(huge);
    QVERIFY(huge->consume(qint64(1) << 51));
}

// Columns: the bytes delivered at the end of each period, the body's length (-1: unknown),
// and whether each period was enough.
void tst_UploadLimits::progressFloor_data()
{
    QTest::addColumn<QList<qint64>>("delivered");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<QList<bool>>("enough");
    const qint64 floor = ProgressFloor::minBytesPerPeriod;
    QTest::newRow("fast") << QList<qint64>{ 10 * floor, 20 * floor } << qint64(-1)
                          << QList<bool>{ true, true };
    QTest::newRow("a trickle") << QList<qint64>{ 3 } << qint64(1 << 30) << QList<bool>{ false };
    QTest::newRow("a trickle of unknown length")
            << QList<qint64>{ floor - 1 } << qint64(-1) << QList<bool>{ false };
    QTest::newRow("slows down") << QList<qint64>{ floor, 2 * floor, 2 * floor + 10 } << qint64(-1)
                                << QList<bool>{ true, true, false };
    QTest::newRow("the rest of a short body")
            << QList<qint64>{ floor, floor + 100 } << floor + 100 << QList<bool>{ true, true };
    QTest::newRow("short of a short body")
            << QList<qint64>{ 99 } << qint64(100) << QList<bool>{ false };
}

void tst_UploadLimits::progressFloor()
{
    QFETCH(QList<qint64>, delivered);
    QFETCH(qint64, total);
    QFETCH(QList<bool>, enough);
    ProgressFloor floor;
    QList<bool> results;
    for (const qint64 bytes : delivered)
        results << floor.check(bytes, total);
    QCOMPARE(results, enough);
}

QTEST_GUILESS_MAIN(tst_UploadLimits)
#include "tst_uploadlimits.moc"
