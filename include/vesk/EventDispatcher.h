// SPDX-License-Identifier: MIT
#ifndef VESK_EVENTDISPATCHER_H
#define VESK_EVENTDISPATCHER_H

#include <vesk/vesk_export.h>

#include <QAbstractEventDispatcher>
#include <QHash>
#include <QList>
#include <QMultiHash>

#include <atomic>
#include <map>
#include <utility>

class QSocketNotifier;

namespace vesk {

/**
 * An event dispatcher on Linux epoll, for a thread that keeps many idle connections open. Qt's
 * own dispatchers hand every socket notifier to poll() on every pass, so each pass costs time in
 * proportion to the open sockets; this one registers each descriptor with the kernel once, and a
 * pass costs in proportion to the sockets that are ready.
 *
 * Install it before the application object exists; Qt takes ownership:
 * @code
 * int main(int argc, char* argv[])
 * {
 *     QCoreApplication::setEventDispatcher(new vesk::EventDispatcher);
 *     QCoreApplication app(argc, argv);
 *     ...
 * }
 * @endcode
 * For another thread, pass one to QThread::setEventDispatcher() before the thread starts. The
 * dispatcher serves the thread it runs in; wakeUp() and interrupt() may be called from any
 * thread, as Qt does when events are posted. Timers fire in registration order among equal
 * deadlines: Qt::PreciseTimer at its millisecond, Qt::CoarseTimer up to 5 % of its interval late
 * so that timers of one moment wake the thread once, Qt::VeryCoarseTimer on whole seconds.
 * Descriptors that epoll cannot watch (regular files) count as always ready, as with poll().
 *
 * Linux only: on other systems the library is built and installed without it.
 */
class VESK_EXPORT EventDispatcher : public QAbstractEventDispatcher
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(EventDispatcher)

public:
    /** Opens the epoll set and the wake-up descriptor; aborts when the system has none left. */
    explicit EventDispatcher(QObject* parent = nullptr);
    /** Closes both descriptors; Qt deletes the dispatcher after the last pass of its thread. */
    ~EventDispatcher() override;

    /**
     * One pass: posted events, then a wait on the descriptors (only with
     * QEventLoop::WaitForMoreEvents, and no longer than the nearest timer), then the socket
     * notifiers that are ready and the timers that are due. True if anything was delivered.
     */
    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    /**
     * Watches the notifier's descriptor: one epoll registration per descriptor carries its
     * read, write and exception notifiers.
     */
    void registerSocketNotifier(QSocketNotifier* notifier) override;
    /** A notifier unregistered while a pass delivers is not activated later in that pass. */
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;

    /** Starts a timer with the id Qt allocated; it repeats until unregistered. */
    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                       QObject* object) override;
    /** Stops one timer; false for an unknown id. */
    bool unregisterTimer(int timerId) override;
    /** Stops every timer of @a object; false if it had none. */
    bool unregisterTimers(QObject* object) override;
    /** The timers of @a object, in no particular order. */
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    /** Milliseconds until the timer is due, 0 when overdue, -1 for an unknown id. */
    int remainingTime(int timerId) override;

    /**
     * How many passes in a row, the last one included, delivered no socket notifier and no
     * timer: 0 when the last pass delivered one, or left notifiers or timers out
     * (QEventLoop::ExcludeSocketNotifiers, QEventLoop::X11ExcludeTimers). Posted events do not
     * count. The library's paced file streams send more in a pass the longer nothing else has
     * kept the thread busy.
     */
    int quietPasses() const;

    /** Ends the current or next wait at once; safe from any thread. */
    void wakeUp() override;
    /** Ends the current pass's wait and makes a pass that has not waited yet return. */
    void interrupt() override;

private:
    struct Descriptor
    {
        QSocketNotifier* notifiers[3] = { nullptr, nullptr, nullptr };
        quint32 events = 0; // of the epoll registration
        bool watched = false; // in the epoll set; false for descriptors epoll refuses
    };
    struct Timer
    {
        QObject* object = nullptr;
        qint64 interval = 0;
        Qt::TimerType type = Qt::CoarseTimer;
        qint64 deadline = 0; // nanoseconds on the monotonic clock
        quint64 order = 0; // place among equal deadlines
        quint64 serial = 0; // tells a reused timer id from the timer it replaced
        bool delivering = false;
    };
    using TimerKey = std::pair<qint64, quint64>; // deadline, order

    void updateDescriptor(int fd, Descriptor& descriptor);
    void schedule(int timerId, Timer& timer, qint64 deadline);
    int waitTimeout(qint64 now) const;
    int activateNotifiers();
    int activateTimers();

    int mEpoll = -1;
    int mWakeFd = -1;
    std::atomic<bool> mInterrupted{ false };
    QHash<int, Descriptor> mDescriptors;
    int mUnwatched = 0; // descriptors epoll refused: each pass treats them as ready
    QList<QSocketNotifier*> mPending; // ready in this pass, not activated yet
    QHash<int, Timer> mTimers;
    std::map<TimerKey, int> mQueue; // timer ids by deadline
    QMultiHash<QObject*, int> mTimersByObject;
    quint64 mNextOrder = 0;
    int mQuietPasses = 0; // passes in a row that activated no notifier and no timer
};

} // namespace vesk

#endif // VESK_EVENTDISPATCHER_H
