// SPDX-License-Identifier: MIT
#include <vesk/EventDispatcher.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <cerrno>
#include <climits>
#include <vector>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

namespace vesk {

namespace {

    constexpr qint64 kNsPerMs = 1000 * 1000;
    // Level-triggered: what one wait leaves unreported comes in the next.
    constexpr int kMaxEvents = 512;

    qint64 monotonicNow()
    {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return qint64(ts.tv_sec) * 1000 * kNsPerMs + ts.tv_nsec;
    }

    quint32 epollEvents(const QSocketNotifier* const (&notifiers)[3])
    {
        quint32 events = 0;
        if (notifiers[QSocketNotifier::Read])
            events |= EPOLLIN;
        if (notifiers[QSocketNotifier::Write])
            events |= EPOLLOUT;
        if (notifiers[QSocketNotifier::Exception])
            events |= EPOLLPRI;
        return events;
    }

    // The first deadline of a timer started at @a now. A coarse timer is rounded up to a step of
    // at most 5 % of its interval, so that timers started close together share one wake-up; a very
    // coarse one keeps whole seconds. Neither fires early.
    qint64 deadlineFor(qint64 now, qint64 intervalMs, Qt::TimerType type)
    {
        qint64 step = 0;
        if (type == Qt::VeryCoarseTimer && intervalMs > 0) {
            intervalMs = qMax<qint64>(1000, (intervalMs + 500) / 1000 * 1000);
            step = 1000 * kNsPerMs;
        } else if (type == Qt::CoarseTimer && intervalMs >= 20) {
            static const qint64 steps[] = { 500, 250, 100, 50, 25, 10, 5, 1 };
            for (qint64 ms : steps) {
                if (ms * 20 <= intervalMs) {
                    step = ms * kNsPerMs;
                    break;
                }
            }
        }
        const qint64 deadline = now + intervalMs * kNsPerMs;
        if (step == 0)
            return deadline;
        return (deadline + step - 1) / step * step;
    }

} // namespace

EventDispatcher::EventDispatcher(QObject* parent)
    : QAbstractEventDispatcher(parent),
      mEpoll(::epoll_create1(EPOLL_CLOEXEC)),
      mWakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (mEpoll < 0 || mWakeFd < 0)
        qFatal("vesk::EventDispatcher: no epoll or eventfd descriptor: %s", strerror(errno));
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = mWakeFd;
    if (::epoll_ctl(mEpoll, EPOLL_CTL_ADD, mWakeFd, &event) != 0)
        qFatal("vesk::EventDispatcher: cannot watch the wake-up descriptor: %s", strerror(errno));
}

EventDispatcher::~EventDispatcher()
{
    ::close(mWakeFd);
    ::close(mEpoll);
}

bool EventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    mInterrupted.store(false);
    QCoreApplication::sendPostedEvents();

    const bool withNotifiers = !flags.testFlag(QEventLoop::ExcludeSocketNotifiers);
    const bool withTimers = !flags.testFlag(QEventLoop::X11ExcludeTimers);
    // ExcludeUserInputEvents and EventLoopExec change nothing: there is no user input here, and
    // a pass of exec() is a pass like any other.
    int timeout = 0;
    if (flags.testFlag(QEventLoop::WaitForMoreEvents) && !mInterrupted.load()) {
        timeout = withTimers ? waitTimeout(monotonicNow()) : -1;
        if (withNotifiers && mUnwatched > 0)
            timeout = 0;
    }
    if (timeout != 0)
        Q_EMIT aboutToBlock();
    if (mInterrupted.load()) {
        if (timeout != 0)
            Q_EMIT awake();
        return false;
    }

    int delivered = 0;
    int activated = 0;
    if (withNotifiers) {
        epoll_event events[kMaxEvents];
        int count = ::epoll_wait(mEpoll, events, kMaxEvents, timeout);
        if (count < 0) {
            if (errno != EINTR)
                qErrnoWarning(errno, "vesk::EventDispatcher: epoll_wait");
            count = 0;
        }
        if (timeout != 0)
            Q_EMIT awake();
        // Only a nested pass finds notifiers of the outer pass still pending.
        const bool nested = !mPending.isEmpty();
        const auto mark = [this, nested](QSocketNotifier* notifier) {
            if (!nested || !mPending.contains(notifier))
                mPending.append(notifier);
        };
        for (int i = 0; i < count; ++i) {
            if (events[i].data.fd == mWakeFd) {
                eventfd_t value = 0;
                ::eventfd_read(mWakeFd, &value);
                ++delivered;
                continue;
            }
            const auto it = mDescriptors.constFind(events[i].data.fd);
            if (it == mDescriptors.cend())
                continue;
            const quint32 ready = events[i].events;
            QSocketNotifier* const* notifiers = it->notifiers;
            // As with poll(): a hang-up or an error wakes the reader, an error the writer too;
            // a writer alone also takes the hang-up, or nothing would clear it.
            QSocketNotifier* reader = notifiers[QSocketNotifier::Read];
            QSocketNotifier* writer = notifiers[QSocketNotifier::Write];
            if (reader && (ready & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                mark(reader);
            if (writer && (ready & (EPOLLOUT | EPOLLERR | (reader ? 0u : quint32(EPOLLHUP)))))
                mark(writer);
            if (notifiers[QSocketNotifier::Exception] && (ready & EPOLLPRI))
                mark(notifiers[QSocketNotifier::Exception]);
        }
        if (mUnwatched > 0) {
            for (const Descriptor& descriptor : std::as_const(mDescriptors)) {
                if (descriptor.watched)
                    continue;
                for (QSocketNotifier* notifier : descriptor.notifiers) {
                    if (notifier && notifier->type() != QSocketNotifier::Exception)
                        mark(notifier);
                }
            }
        }
        activated = activateNotifiers();
        delivered += activated;
    } else {
        pollfd wake{ mWakeFd, POLLIN, 0 };
        const int count = ::poll(&wake, 1, timeout);
        if (timeout != 0)
            Q_EMIT awake();
        if (count > 0) {
            eventfd_t value = 0;
            ::eventfd_read(mWakeFd, &value);
            ++delivered;
        }
    }
    if (withTimers) {
        const int fired = activateTimers();
        activated += fired;
        delivered += fired;
    }
    // A pass that left notifiers or timers out cannot tell; bounded, a long quiet stretch does
    // not wrap around.
    if (activated > 0 || !withNotifiers || !withTimers)
        mQuietPasses = 0;
    else
        mQuietPasses = qMin(mQuietPasses + 1, INT_MAX - 1);
    return delivered > 0;
}

int EventDispatcher::quietPasses() const
{
    return mQuietPasses;
}

// --- Socket notifiers ---

void EventDispatcher::registerSocketNotifier(QSocketNotifier* notifier)
{
    const int fd = int(notifier->socket());
    const int type = int(notifier->type());
    if (fd < 0 || type < 0 || type > 2)
        return;
    Descriptor& descriptor = mDescriptors[fd];
    if (descriptor.notifiers[type] && descriptor.notifiers[type] != notifier)
        qWarning("vesk::EventDispatcher: a second notifier of one type for descriptor %d", fd);
    descriptor.notifiers[type] = notifier;
    updateDescriptor(fd, descriptor);
}

void EventDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier)
{
    mPending.removeAll(notifier);
    const int fd = int(notifier->socket());
    const auto it = mDescriptors.find(fd);
    if (it == mDescriptors.end())
        return;
    for (QSocketNotifier*& slot : it->notifiers) {
        if (slot == notifier)
            slot = nullptr;
    }
    updateDescriptor(fd, *it);
    if (!it->notifiers[0] && !it->notifiers[1] && !it->notifiers[2])
        mDescriptors.erase(it);
}

void EventDispatcher::updateDescriptor(int fd, Descriptor& descriptor)
{
    const quint32 events = epollEvents(descriptor.notifiers);
    if (events == descriptor.events && (descriptor.watched || events == 0))
        return;
    const bool wasUnwatched = descriptor.events != 0 && !descriptor.watched;
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    if (events == 0) {
        // A descriptor closed before its notifiers went is out of the set already (EBADF,
        // ENOENT): nothing to report.
        if (descriptor.watched)
            ::epoll_ctl(mEpoll, EPOLL_CTL_DEL, fd, &event);
        descriptor.watched = false;
    } else {
        // The kernel forgets a registration when the descriptor closes, and the same number may
        // be open again by now: a failed change falls back to a new registration, and the other
        // way round.
        int rc =
                ::epoll_ctl(mEpoll, descriptor.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
        if (rc != 0 && errno == ENOENT)
            rc = ::epoll_ctl(mEpoll, EPOLL_CTL_ADD, fd, &event);
        else if (rc != 0 && errno == EEXIST)
            rc = ::epoll_ctl(mEpoll, EPOLL_CTL_MOD, fd, &event);
        descriptor.watched = rc == 0;
        // EPERM: regular files and directories, ready whenever asked, as poll() says.
        if (rc != 0 && errno != EPERM) {
            qErrnoWarning(errno, "vesk::EventDispatcher: cannot watch descriptor %d", fd);
            descriptor.events = 0;
            mUnwatched -= wasUnwatched ? 1 : 0;
            return;
        }
    }
    descriptor.events = events;
    const bool isUnwatched = descriptor.events != 0 && !descriptor.watched;
    mUnwatched += int(isUnwatched) - int(wasUnwatched);
}

int EventDispatcher::activateNotifiers()
{
    // Taken one at a time from the member list: a handler may unregister or delete any
    // notifier, which removes it from the list, or run a nested pass that takes the rest.
    int activated = 0;
    while (!mPending.isEmpty()) {
        QSocketNotifier* notifier = mPending.takeFirst();
        QEvent event(QEvent::SockAct);
        QCoreApplication::sendEvent(notifier, &event);
        ++activated;
    }
    return activated;
}

// --- Timers ---

void EventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                                    QObject* object)
{
    if (timerId <= 0 || interval < 0 || !object) {
        qWarning("vesk::EventDispatcher: invalid timer %d", timerId);
        return;
    }
    unregisterTimer(timerId);
    Timer& timer = mTimers[timerId];
    timer.object = object;
    timer.interval = interval;
    timer.type = timerType;
    timer.serial = ++mNextOrder;
    mTimersByObject.insert(object, timerId);
    schedule(timerId, timer, deadlineFor(monotonicNow(), interval, timerType));
}

bool EventDispatcher::unregisterTimer(int timerId)
{
    const auto it = mTimers.find(timerId);
    if (it == mTimers.end())
        return false;
    mQueue.erase(TimerKey(it->deadline, it->order));
    mTimersByObject.remove(it->object, timerId);
    mTimers.erase(it);
    return true;
}

bool EventDispatcher::unregisterTimers(QObject* object)
{
    const QList<int> ids = mTimersByObject.values(object);
    for (int id : ids)
        unregisterTimer(id);
    return !ids.isEmpty();
}

QList<QAbstractEventDispatcher::TimerInfo> EventDispatcher::registeredTimers(QObject* object) const
{
    QList<TimerInfo> list;
    for (auto it = mTimersByObject.constFind(object);
         it != mTimersByObject.cend() && it.key() == object; ++it) {
        const Timer& timer = mTimers[it.value()];
        list.append(TimerInfo(it.value(), int(timer.interval), timer.type));
    }
    return list;
}

int EventDispatcher::remainingTime(int timerId)
{
    const auto it = mTimers.constFind(timerId);
    if (it == mTimers.cend())
        return -1;
    const qint64 left = it->deadline - monotonicNow();
    if (left <= 0)
        return 0;
    return int(qMin<qint64>(INT_MAX, (left + kNsPerMs - 1) / kNsPerMs));
}

void EventDispatcher::schedule(int timerId, Timer& timer, qint64 deadline)
{
    timer.deadline = deadline;
    timer.order = ++mNextOrder;
    mQueue.emplace(TimerKey(timer.deadline, timer.order), timerId);
}

int EventDispatcher::waitTimeout(qint64 now) const
{
    if (mQueue.empty())
        return -1;
    const qint64 left = mQueue.begin()->first.first - now;
    if (left <= 0)
        return 0;
    // Rounded up: waking before the deadline would only cost another pass.
    return int(qMin<qint64>(INT_MAX, (left + kNsPerMs - 1) / kNsPerMs));
}

int EventDispatcher::activateTimers()
{
    const qint64 now = monotonicNow();
    // The timers due now, fixed before any fires: a handler may start, stop or restart timers
    // (ids are reused), and a zero timer restarted in this pass waits for the next.
    std::vector<std::pair<int, quint64>> due;
    for (auto it = mQueue.cbegin(); it != mQueue.cend() && it->first.first <= now; ++it)
        due.emplace_back(it->second, mTimers[it->second].serial);

    int fired = 0;
    for (const auto& [id, serial] : due) {
        auto it = mTimers.find(id);
        if (it == mTimers.end() || it->serial != serial || it->deadline > now)
            continue;
        Timer& timer = *it;
        mQueue.erase(TimerKey(timer.deadline, timer.order));
        qint64 next;
        if (timer.type == Qt::PreciseTimer) {
            // Keeps its period when it is on time, starts anew when it fell behind.
            next = timer.deadline + timer.interval * kNsPerMs;
            if (next < now)
                next = now + timer.interval * kNsPerMs;
        } else {
            next = deadlineFor(now, timer.interval, timer.type);
        }
        schedule(id, timer, next);
        // A handler that runs a nested loop does not receive its own timer again inside it.
        if (timer.delivering)
            continue;
        timer.delivering = true;
        QObject* object = timer.object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        ++fired;
        it = mTimers.find(id);
        if (it != mTimers.end() && it->serial == serial)
            it->delivering = false;
    }
    return fired;
}

// --- Waking ---

void EventDispatcher::wakeUp()
{
    // Any thread: eventfd counts the writes, one read takes them all.
    ::eventfd_write(mWakeFd, 1);
}

void EventDispatcher::interrupt()
{
    mInterrupted.store(true);
    wakeUp();
}

} // namespace vesk
