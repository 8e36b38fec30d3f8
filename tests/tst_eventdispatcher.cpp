// SPDX-License-Identifier: MIT
// The epoll event dispatcher under the application: timers, socket notifiers, posted events,
// waking, and a server with many idle connections.
#include <vesk/EventDispatcher.h>

#include "testsupport.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vesk;
using namespace vesk::test;

namespace {

// The cast yields null when the installed dispatcher is of another type. init() checks for that
// ahead of each test, so the tests dereference the result directly.
EventDispatcher* dispatcher()
{
    return qobject_cast<EventDispatcher*>(QCoreApplication::eventDispatcher());
}

/** A connected pair of local stream sockets, closed on destruction. */
struct LocalPair
{
    // Both ends are non-blocking, so a receive() with nothing to read returns at once instead of
    // stalling the event loop. A failure ends the process, so a constructed pair holds two open
    // descriptors.
    LocalPair()
    {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
            qFatal("socketpair failed");
    }
    // Closes whatever numbers stand in fds. A test that closes an end itself must set that entry
    // to -1, for which close() merely fails; otherwise a later socket that took over the number
    // would be closed here.
    ~LocalPair()
    {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // Bytes written at one end arrive at the other: send(1) makes fds[0] readable. True means the
    // whole string went out, without its terminating zero.
    bool send(int end, const char* bytes = "x") const
    {
        return ::write(fds[end], bytes, strlen(bytes)) == ssize_t(strlen(bytes));
    }
    // A single read of at most 256 bytes. End of stream, an error and an empty socket give an
    // empty array alike. The tests send one byte at a time, so one call drains the socket and a
    // level-triggered notifier falls silent.
    QByteArray receive(int end) const
    {
        char buffer[256];
        const ssize_t n = ::read(fds[end], buffer, sizeof buffer);
        return n > 0 ? QByteArray(buffer, int(n)) : QByteArray();
    }
    int fds[2] = { -1, -1 };
};

/** Records the ids of its timer events; stops each id after @a shots events (0: never). */
class TimerTarget : public QObject
{
public:
    explicit TimerTarget(int shots = 0) : mShots(shots) { }
    // Runs after the event is recorded and after a timer that has used up its shots is killed, so
    // the callback finds the current id in events already. It may start or kill timers, or stay
    // unset.
    std::function<void(int)> onTimer;
    QList<int> events;

protected:
    void timerEvent(QTimerEvent* event) override
    {
        // Appending comes before counting, so the current event is included: with one shot the
        // first event already kills the timer. The count goes by id, which lets several timers on
        // one target have their shots separately.
        events.append(event->timerId());
        if (mShots > 0 && events.count(event->timerId()) >= mShots)
            killTimer(event->timerId());
        if (onTimer)
            onTimer(event->timerId());
    }

private:
    int mShots;
};

// Counts user events and, while repost lasts, posts the next one from inside the handler. One
// posted event therefore leads to repost + 1 deliveries.
class PostedTarget : public QObject
{
public:
    int received = 0;
    int repost = 0;

protected:
    bool event(QEvent* event) override
    {
        // Other event types must reach QObject, which handles deferred deletion and queued calls
        // there.
        if (event->type() != QEvent::User)
            return QObject::event(event);
        ++received;
        if (repost > 0) {
            --repost;
            // The event has to come from the heap, because the event queue takes ownership and
            // deletes it after delivery.
            QCoreApplication::postEvent(this, new QEvent(QEvent::User));
        }
        return true;
    }
};

ServerSettings keepAliveSettings()
{
    ServerSettings settings;
    settings.keepAlive = true;
    // One minute, which has to outlast the connecting and the requests of
    // servesOneOfManyIdleConnections(), where the connections that send nothing are expected to
    // stay open.
    settings.keepAliveIdleMsec = 60000;
    return settings;
}

} // namespace

// Qt Test runs the slots in declaration order, calls init() before each row, and takes the rows
// from the slot of the same name ending in _data. All of them share the one dispatcher installed
// in main(), so a timer or event left behind can show up in a later test.
class tst_EventDispatcher : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void firesTimersNeverEarly_data();
    void firesTimersNeverEarly();
    void repeatsUntilStoppedInsideSlot();
    void runsZeroTimersWithoutStarvingSockets();
    void firesEqualDeadlinesInOrder();
    void skipsTimerKilledByEarlierOneOfSamePass_data();
    void skipsTimerKilledByEarlierOneOfSamePass();
    void doesNotReenterTimerFromNestedLoop();
    void reportsRemainingTime_data();
    void reportsRemainingTime();
    void listsAndDropsTimersOfObject();
    void activatesReadAndWriteNotifiers();
    void honoursDisabledNotifiers();
    void skipsNotifierDeletedDuringPass();
    void watchesReusedDescriptor();
    void treatsRegularFileAsReady();
    void deliversPostedEventsAndDeleteLater();
    void wakesFromBlockingWait_data();
    void wakesFromBlockingWait();
    void excludesSocketNotifiers();
    void countsQuietPasses_data();
    void countsQuietPasses();
    void servesOneOfManyIdleConnections();
};

void tst_EventDispatcher::init()
{
    // A failed check in init() keeps the test function from running, so no test gets to use a null
    // dispatcher.
    QVERIFY(dispatcher());
    // A warning of the dispatcher (a refused epoll_ctl, an invalid timer) is a failure here.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("vesk::EventDispatcher")));
}

// --- Timers ---

void tst_EventDispatcher::firesTimersNeverEarly_data()
{
    // Column names and types must match the QFETCH lines of the test, which look the values up by
    // name at run time.
    QTest::addColumn<Qt::TimerType>("type");
    QTest::addColumn<int>("interval");
    QTest::newRow("precise 0") << Qt::PreciseTimer << 0;
    QTest::newRow("precise 30") << Qt::PreciseTimer << 30;
    QTest::newRow("coarse 10") << Qt::CoarseTimer << 10;
    QTest::newRow("coarse 200") << Qt::CoarseTimer << 200;
    QTest::newRow("very coarse 1000") << Qt::VeryCoarseTimer << 1000;
}

void tst_EventDispatcher::firesTimersNeverEarly()
{
    QFETCH(Qt::TimerType, type);
    QFETCH(int, interval);
    TimerTarget target(1);
    QElapsedTimer clock;
    // The clock starts before the timer, so the measured time includes the whole interval and a
    // timer that is on time cannot look early.
    clock.start();
    qint64 firedAfter = -1;
    target.onTimer = [&](int) { firedAfter = clock.elapsed(); };
    target.startTimer(interval, type);
    QTRY_COMPARE(target.events.size(), 1);
    QVERIFY2(firedAfter >= interval, qPrintable(QString::number(firedAfter)));
    // Leaves room for a surplus event. The timer was killed inside its own handler, and a
    // dispatcher that armed it again afterwards would fire the short intervals once more here.
    QTest::qWait(50);
    QCOMPARE(target.events.size(), 1);
}

void tst_EventDispatcher::repeatsUntilStoppedInsideSlot()
{
    QTimer timer;
    timer.setInterval(5);
    int shots = 0;
    connect(&timer, &QTimer::timeout, &timer, [&]() {
        if (++shots == 5)
            timer.stop();
    });
    timer.start();
    QTRY_COMPARE(shots, 5);
    // Ten intervals of 5 ms, enough for a sixth shot to appear if stopping from inside the slot
    // had no effect.
    QTest::qWait(50);
    QCOMPARE(shots, 5);
    QCOMPARE(timer.remainingTime(), -1);
}

void tst_EventDispatcher::runsZeroTimersWithoutStarvingSockets()
{
    // A zero timer fires once per pass, and the passes still serve sockets.
    QTimer spinner;
    int spins = 0;
    connect(&spinner, &QTimer::timeout, &spinner, [&]() { ++spins; });
    // The timer is due again in every pass while the request below is under way.
    spinner.start(0);
    TestServer server([](HttpRequest* req) {
        req->write(200, QByteArray("ok"), QStringLiteral("text/plain"));
        req->deleteLater();
    });
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    const QByteArray answer = readUntilClosed(client);
    // The blank line in the pattern ends the response head, so the body must be exactly "ok".
    QVERIFY2(answer.endsWith("\r\n\r\nok"), answer.constData());
    QVERIFY(spins > 1);
}

void tst_EventDispatcher::firesEqualDeadlinesInOrder()
{
    TimerTarget target(1);
    QList<int> ids;
    for (int i = 0; i < 5; ++i)
        ids.append(target.startTimer(0, Qt::PreciseTimer));
    QTRY_COMPARE(target.events.size(), 5);
    // Comparing the lists checks the order as well as the set: the ids must come in the order in
    // which the timers were started.
    QCOMPARE(target.events, ids);
}

void tst_EventDispatcher::skipsTimerKilledByEarlierOneOfSamePass_data()
{
    QTest::addColumn<bool>("startAnother");
    QTest::newRow("id freed") << false;
    QTest::newRow("id reused") << true;
}

void tst_EventDispatcher::skipsTimerKilledByEarlierOneOfSamePass()
{
    // Both are due in the same pass; whichever fires first kills the other, and may start a
    // new timer, which can take the killed one's id but must not fire in its place.
    QFETCH(bool, startAnother);
    TimerTarget target;
    const int first = target.startTimer(0);
    const int second = target.startTimer(0);
    int started = 0;
    target.onTimer = [&](int id) {
        // A zero timer repeats until killed, so the one that fires removes itself first. Both ids
        // are then free before another timer is started.
        target.killTimer(id);
        // True for the first event alone. Say the first timer fires: it kills itself and the
        // second. Should the second fire nevertheless, it only kills itself, and the size of 2
        // gives it away.
        if (target.events.size() == 1) {
            target.killTimer(id == first ? second : first);
            if (startAnother)
                started = target.startTimer(1000);
        }
    };
    QTRY_COMPARE(target.events.size(), 1);
    QTest::qWait(50);
    QCOMPARE(target.events.size(), 1);
    if (startAnother)
        QVERIFY(dispatcher()->remainingTime(started) > 500);
}

void tst_EventDispatcher::doesNotReenterTimerFromNestedLoop()
{
    TimerTarget target(3);
    int depth = 0;
    int deepest = 0;
    target.onTimer = [&](int) {
        ++depth;
        deepest = qMax(deepest, depth);
        // The nested loop runs for six intervals of 5 ms while the handler is still active. A
        // dispatcher that fired the same timer again in there would raise depth to 2, and deepest
        // keeps that value after the handlers return.
        QTest::qWait(30);
        --depth;
    };
    target.startTimer(5, Qt::PreciseTimer);
    QTRY_COMPARE(target.events.size(), 3);
    QCOMPARE(deepest, 1);
}

void tst_EventDispatcher::reportsRemainingTime_data()
{
    QTest::addColumn<Qt::TimerType>("type");
    QTest::newRow("precise") << Qt::PreciseTimer;
    QTest::newRow("coarse") << Qt::CoarseTimer;
    QTest::newRow("very coarse") << Qt::VeryCoarseTimer;
}

void tst_EventDispatcher::reportsRemainingTime()
{
    QFETCH(Qt::TimerType, type);
    QTimer timer;
    timer.setTimerType(type);
    timer.start(5000);
    // Coarse rounding may add up to 5 % (a second for very coarse timers), never take away.
    const int left = timer.remainingTime();
    // For 5000 ms the upper limits are 5250 for coarse and 6000 for very coarse timers. The 500 ms
    // allowed below are for time that passes between starting and asking.
    QVERIFY2(left > 4500 && left <= 6000, qPrintable(QString::number(left)));
    QCOMPARE(dispatcher()->remainingTime(timer.timerId()), timer.remainingTime());
    timer.stop();
    QCOMPARE(timer.remainingTime(), -1);
    // An id that belongs to no timer gives the same -1 as a stopped one.
    QCOMPARE(dispatcher()->remainingTime(123456), -1);
}

void tst_EventDispatcher::listsAndDropsTimersOfObject()
{
    TimerTarget target;
    const int a = target.startTimer(1000, Qt::PreciseTimer);
    const int b = target.startTimer(2000, Qt::VeryCoarseTimer);
    QList<QAbstractEventDispatcher::TimerInfo> timers = dispatcher()->registeredTimers(&target);
    QCOMPARE(timers.size(), 2);
    // The order of the returned list is not relied on. Sorting by interval puts the 1000 ms timer
    // at index 0 and the 2000 ms one at index 1.
    std::sort(timers.begin(), timers.end(),
              [](const auto& x, const auto& y) { return x.interval < y.interval; });
    QCOMPARE(timers[0].timerId, a);
    QCOMPARE(timers[0].timerType, Qt::PreciseTimer);
    QCOMPARE(timers[1].timerId, b);
    // The interval is reported as it was asked for, even for a very coarse timer.
    QCOMPARE(timers[1].interval, 2000);
    QVERIFY(dispatcher()->unregisterTimers(&target));
    QVERIFY(dispatcher()->registeredTimers(&target).isEmpty());
    QCOMPARE(dispatcher()->remainingTime(a), -1);
    // The result tells whether there was something to remove, so a second call returns false.
    QVERIFY(!dispatcher()->unregisterTimers(&target));
}

// --- Socket notifiers ---

void tst_EventDispatcher::activatesReadAndWriteNotifiers()
{
    // Both on one descriptor: one epoll registration carries both.
    LocalPair pair;
    // Notifiers are enabled from construction. They are declared after the pair so that they are
    // destroyed first, while the descriptor is still open.
    QSocketNotifier reader(pair.fds[0], QSocketNotifier::Read);
    QSocketNotifier writer(pair.fds[0], QSocketNotifier::Write);
    QSignalSpy readable(&reader, &QSocketNotifier::activated);
    QSignalSpy writable(&writer, &QSocketNotifier::activated);
    // A socket with room in its send buffer stays writable, so without disabling itself the
    // notifier would be activated again in the following passes.
    connect(&writer, &QSocketNotifier::activated, &writer, [&]() { writer.setEnabled(false); });
    QTRY_COMPARE(writable.size(), 1);
    QCOMPARE(readable.size(), 0);

    // Reading the byte ends the readiness; left unread, it would activate the level-triggered
    // notifier over and over.
    connect(&reader, &QSocketNotifier::activated, &reader, [&]() { pair.receive(0); });
    QVERIFY(pair.send(1));
    QTRY_COMPARE(readable.size(), 1);
    QTest::qWait(50);
    QCOMPARE(readable.size(), 1);
    // Serving the reader must not bring back the write interest that was switched off on the same
    // descriptor.
    QCOMPARE(writable.size(), 1);
}

void tst_EventDispatcher::honoursDisabledNotifiers()
{
    LocalPair pair;
    QSocketNotifier reader(pair.fds[0], QSocketNotifier::Read);
    QSignalSpy readable(&reader, &QSocketNotifier::activated);
    // Switched off before the byte is sent, so no pass can see the socket ready with the notifier
    // enabled.
    reader.setEnabled(false);
    QVERIFY(pair.send(1));
    QTest::qWait(50);
    QCOMPARE(readable.size(), 0);
    // Level-triggered: the bytes still waiting wake it once enabled.
    connect(&reader, &QSocketNotifier::activated, &reader, [&]() { pair.receive(0); });
    reader.setEnabled(true);
    QTRY_COMPARE(readable.size(), 1);
}

void tst_EventDispatcher::skipsNotifierDeletedDuringPass()
{
    // Both are ready in the same pass; whichever comes first deletes the other.
    LocalPair one;
    LocalPair two;
    // On the heap, because either one may be deleted by the other's slot.
    auto* first = new QSocketNotifier(one.fds[0], QSocketNotifier::Read);
    auto* second = new QSocketNotifier(two.fds[0], QSocketNotifier::Read);
    QPointer<QSocketNotifier> firstAlive(first);
    QPointer<QSocketNotifier> secondAlive(second);
    int activations = 0;
    // The QPointer is taken by reference and turns null when its object dies, which the checks
    // below use. The byte is left unread, so the surviving notifier has to disable itself or it
    // would be activated again.
    const auto deleteOther = [&](QSocketNotifier* self, QPointer<QSocketNotifier>& other) {
        ++activations;
        delete other.data();
        self->setEnabled(false);
    };
    connect(first, &QSocketNotifier::activated, first,
            [&, first]() { deleteOther(first, secondAlive); });
    connect(second, &QSocketNotifier::activated, second,
            [&, second]() { deleteOther(second, firstAlive); });
    // Both bytes are sent before the loop runs again, so the next pass finds both sockets ready.
    QVERIFY(one.send(1));
    QVERIFY(two.send(1));
    QTRY_COMPARE(activations, 1);
    QTest::qWait(50);
    QCOMPARE(activations, 1);
    // Exactly one of the two must be gone: both alive would mean no deletion, both null that each
    // slot had run.
    QCOMPARE(int(firstAlive.isNull()) + int(secondAlive.isNull()), 1);
    // One of these two pointers is null, for which delete does nothing; the other is the survivor,
    // removed before the pairs close their sockets.
    delete firstAlive.data();
    delete secondAlive.data();
}

void tst_EventDispatcher::watchesReusedDescriptor()
{
    // A descriptor closed while its notifier is still registered leaves the epoll set on its
    // own, and the next socket takes its number: a notifier added for that socket must be
    // watched anew although the number is still known here.
    auto old = std::make_unique<LocalPair>();
    const int number = old->fds[0];
    auto stale = std::make_unique<QSocketNotifier>(number, QSocketNotifier::Read);
    ::close(old->fds[0]);
    // Keeps the destructor of the old pair from closing this number a second time, when it belongs
    // to the new pair.
    old->fds[0] = -1;
    LocalPair fresh;
    // The system hands out the lowest free number, so the new pair's first socket gets the one
    // just closed. The rest of the test means nothing unless this holds.
    QCOMPARE(fresh.fds[0], number);
    QSocketNotifier writer(fresh.fds[0], QSocketNotifier::Write);
    QSignalSpy writable(&writer, &QSocketNotifier::activated);
    connect(&writer, &QSocketNotifier::activated, &writer, [&]() { writer.setEnabled(false); });
    QTRY_COMPARE(writable.size(), 1);
    // Removes the old notifier while the number is open again as another socket. Left to the end
    // of the scope, this would happen after the new pair had closed it. A dispatcher warning about
    // it fails the test through init().
    stale.reset();
}

void tst_EventDispatcher::treatsRegularFileAsReady()
{
    QTemporaryFile file;
    QVERIFY(file.open());
    // epoll refuses regular files with EPERM, while poll() reports them as ready at all times. The
    // dispatcher has to produce that readiness without an epoll registration.
    QSocketNotifier reader(file.handle(), QSocketNotifier::Read);
    QSignalSpy readable(&reader, &QSocketNotifier::activated);
    connect(&reader, &QSocketNotifier::activated, &reader, [&]() { reader.setEnabled(false); });
    QTRY_COMPARE(readable.size(), 1);
    // Disabled, it no longer keeps the loop from waiting: a timer still comes on time.
    QTimer timer;
    timer.setSingleShot(true);
    QSignalSpy timeout(&timer, &QTimer::timeout);
    // Shows that the loop really waits. A file still treated as ready would keep the passes from
    // blocking, and the timer alone would not reveal it.
    QSignalSpy blocked(dispatcher(), &QAbstractEventDispatcher::aboutToBlock);
    timer.start(20);
    QVERIFY(timeout.wait(2000));
    QVERIFY(blocked.size() > 0);
    QCOMPARE(readable.size(), 1);
}

// --- Posted events and waking ---

void tst_EventDispatcher::deliversPostedEventsAndDeleteLater()
{
    PostedTarget target;
    target.repost = 99;
    QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
    // Posting only queues the event; delivery needs a pass of the loop.
    QCOMPARE(target.received, 0);
    // The first event plus 99 reposts, each sent from inside the delivery of the one before.
    QTRY_COMPARE(target.received, 100);

    auto* doomed = new QObject;
    QSignalSpy destroyed(doomed, &QObject::destroyed);
    doomed->deleteLater();
    // The object is still alive here, since deleteLater() merely queues its deletion.
    QCOMPARE(destroyed.size(), 0);
    QTRY_COMPARE(destroyed.size(), 1);
}

void tst_EventDispatcher::wakesFromBlockingWait_data()
{
    QTest::addColumn<bool>("interrupt");
    QTest::newRow("wake up") << false;
    QTest::newRow("interrupt") << true;
}

void tst_EventDispatcher::wakesFromBlockingWait()
{
    QFETCH(bool, interrupt);
    // A timer bounds the wait should the wake-up get lost; the pass must return long before.
    QTimer bound;
    bound.setSingleShot(true);
    bound.start(5000);
    QSignalSpy blocked(dispatcher(), &QAbstractEventDispatcher::aboutToBlock);
    QSignalSpy awake(dispatcher(), &QAbstractEventDispatcher::awake);
    // The request is made before the pass begins, so it must be remembered until the dispatcher is
    // about to wait.
    if (interrupt)
        dispatcher()->interrupt();
    else
        dispatcher()->wakeUp();
    QElapsedTimer clock;
    clock.start();
    dispatcher()->processEvents(QEventLoop::WaitForMoreEvents);
    QVERIFY2(clock.elapsed() < 2500, qPrintable(QString::number(clock.elapsed())));
    // A single-shot timer turns inactive once it fires, so an active one proves that the pass was
    // not ended by this bound.
    QVERIFY(bound.isActive());
    // Announced waits and wake-ups must pair up. Equal counts also cover a pass that returned
    // without blocking, where both may be zero.
    QCOMPARE(blocked.size(), awake.size());

    // Without WaitForMoreEvents a pass never announces a wait.
    blocked.clear();
    dispatcher()->processEvents(QEventLoop::AllEvents);
    QCOMPARE(blocked.size(), 0);
}

void tst_EventDispatcher::excludesSocketNotifiers()
{
    LocalPair pair;
    QSocketNotifier reader(pair.fds[0], QSocketNotifier::Read);
    QSignalSpy readable(&reader, &QSocketNotifier::activated);
    connect(&reader, &QSocketNotifier::activated, &reader, [&]() { pair.receive(0); });
    QVERIFY(pair.send(1));
    // A wait that excludes notifiers wakes for the wake-up, not for the ready socket.
    QTimer bound;
    bound.setSingleShot(true);
    bound.start(5000);
    // Without WaitForMoreEvents these passes do not block. Twenty of them give the ready socket
    // ample chance to be activated by mistake, and the first activation ends the loop.
    for (int i = 0; i < 20 && !readable.size(); ++i)
        dispatcher()->processEvents(QEventLoop::ExcludeSocketNotifiers);
    QCOMPARE(readable.size(), 0);
    // The wake-up comes from a timer slot, so it takes place while the pass below is under way.
    QTimer::singleShot(30, &reader, [&]() { dispatcher()->wakeUp(); });
    dispatcher()->processEvents(QEventLoop::ExcludeSocketNotifiers | QEventLoop::WaitForMoreEvents);
    QCOMPARE(readable.size(), 0);
    QVERIFY(bound.isActive());
    // Leaving notifiers out only postpones them: the byte is still waiting, and an ordinary pass
    // delivers it.
    QTRY_COMPARE(readable.size(), 1);
}

void tst_EventDispatcher::countsQuietPasses_data()
{
    QTest::addColumn<QString>("other");
    QTest::newRow("a ready socket") << QStringLiteral("socket");
    QTest::newRow("a due timer") << QStringLiteral("timer");
    QTest::newRow("notifiers left out") << QStringLiteral("excluded");
}

// Passes that deliver nothing but posted events count up, one each; a pass that activates a
// notifier or a timer, or leaves notifiers out, starts the count again.
void tst_EventDispatcher::countsQuietPasses()
{
    QFETCH(QString, other);
    LocalPair pair;
    QSocketNotifier reader(pair.fds[0], QSocketNotifier::Read);
    connect(&reader, &QSocketNotifier::activated, &reader, [&]() { pair.receive(0); });
    QObject context;
    int posted = 0;
    const auto postedPass = [&]() {
        // The connection must be queued. The context lives in this thread, so a direct call would
        // run at once and leave the pass nothing to deliver.
        QMetaObject::invokeMethod(
                &context, [&posted]() { ++posted; }, Qt::QueuedConnection);
        dispatcher()->processEvents(QEventLoop::AllEvents);
    };
    // What earlier tests left (a timer still due) goes in the first passes.
    for (int i = 0; i < 100 && dispatcher()->quietPasses() < 2; ++i)
        postedPass();
    // The count to build on. If it is 2, the three passes that follow must give 3, 4 and 5.
    const int quiet = dispatcher()->quietPasses();
    QVERIFY(quiet >= 2);
    for (int i = 1; i <= 3; ++i) {
        postedPass();
        QCOMPARE(dispatcher()->quietPasses(), quiet + i);
    }
    QTimer timer;
    if (other == QLatin1String("socket")) {
        // The slot reads the byte during this pass, so the socket is quiet again for the last
        // check.
        QVERIFY(pair.send(1));
        dispatcher()->processEvents(QEventLoop::AllEvents);
    } else if (other == QLatin1String("timer")) {
        timer.start(0);
        dispatcher()->processEvents(QEventLoop::AllEvents);
    } else {
        // Nothing is ready here, so it is the flag by itself that resets the count.
        dispatcher()->processEvents(QEventLoop::ExcludeSocketNotifiers);
    }
    QCOMPARE(dispatcher()->quietPasses(), 0);
    // A running zero timer would be due in the next pass too and hold the count at 0.
    timer.stop();
    postedPass();
    QCOMPARE(dispatcher()->quietPasses(), 1);
}

// --- A server ---

void tst_EventDispatcher::servesOneOfManyIdleConnections()
{
    constexpr int idle = 1000;
    // Client and server end of each connection, and some to spare.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlimit saved = limit;
    if (limit.rlim_cur < 2 * idle + 200) {
        // The soft limit may be raised up to the hard one without privileges. The target is 2 *
        // 1000 + 200 = 2200; with a hard limit of 1024 the request is cut to 1024, and the check
        // below then reports the shortage.
        limit.rlim_cur = qMin<rlim_t>(limit.rlim_max, 2 * idle + 200);
        QVERIFY(::setrlimit(RLIMIT_NOFILE, &limit) == 0);
    }
    QVERIFY2(limit.rlim_cur >= 2 * idle + 200, "descriptor limit too low");

    TestServer server(
            [](HttpRequest* req) {
                // The body repeats the path, so an answer can be matched to its request.
                req->write(200, req->url().path().toUtf8(), QStringLiteral("text/plain"));
                req->deleteLater();
            },
            TestServer::Log::Warnings);
    server.setSettings(keepAliveSettings());
    // In batches below the listen backlog, so that no SYN is dropped and retried.
    constexpr int batch = 40;
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    while (clients.size() < idle) {
        for (int i = 0; i < batch && clients.size() < idle; ++i) {
            clients.push_back(std::make_unique<QTcpSocket>());
            // Returns before the connection is made; the waiting comparison after the batch runs
            // the loop that completes it.
            clients.back()->connectToHost(QHostAddress::LocalHost, server.port());
        }
        // The server must hold all connections opened so far before the next 40 start. A thousand
        // clients take 25 rounds.
        QTRY_COMPARE(server.liveSockets(), qsizetype(clients.size()));
    }

    // Requests one after the other on one connection, the others idle all along.
    QTcpSocket& busy = *clients[idle / 2];
    for (int i = 0; i < 50; ++i) {
        const QByteArray path = "/r" + QByteArray::number(i);
        busy.write("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
        QByteArray got;
        // The expression is evaluated anew at each try. An answer may come in pieces, so got
        // collects them, and readAll() adds just the bytes that are new.
        QTRY_VERIFY((got += busy.readAll()).endsWith("\r\n\r\n" + path));
    }
    // No idle connection may have been dropped while the busy one was served.
    QCOMPARE(server.liveSockets(), idle);
    QTcpSocket& last = *clients.back();
    // This connection has been idle since it was opened and must still be answered.
    last.write("GET /last HTTP/1.1\r\nHost: x\r\n\r\n");
    QByteArray got;
    QTRY_VERIFY((got += last.readAll()).endsWith("\r\n\r\n/last"));
    // Every connection has a request waiting for its head, which notes the client's close.
    for (int i = 0; i < idle; ++i)
        QTest::ignoreMessage(QtWarningMsg, "Client disconnected himself!!");
    // Destroys the client sockets and so closes the connections. The references busy and last are
    // dangling from here on.
    clients.clear();
    QTRY_COMPARE(server.liveSockets(), 0);
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

int main(int argc, char* argv[])
{
    // Must come before the application object is constructed, which would otherwise create a
    // default dispatcher. The application takes ownership of this one.
    QCoreApplication::setEventDispatcher(new EventDispatcher);
    QCoreApplication app(argc, argv);
    tst_EventDispatcher tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_eventdispatcher.moc"
