// SPDX-License-Identifier: MIT
#ifndef VESK_INTERNAL_DEADLINES_H
#define VESK_INTERNAL_DEADLINES_H

#include <QBasicTimer>
#include <QElapsedTimer>
#include <QObject>

#include <algorithm>
#include <limits>

namespace vesk::internal {

/**
 * The deadlines of one connection on one timer: the head (a complete head within its time),
 * idle (the next request on a kept connection) and stall (progress either way). The timer runs
 * to the nearest deadline set. Progress moves the stall deadline later without touching the
 * timer: when the timer then fires early, expired() finds nothing due and the timer is armed
 * anew for what is left, so a busy connection costs a clock read per read, not a timer restart.
 */
class Deadlines
{
public:
    enum Kind { Head, Idle, Stall, KindCount };

    Deadlines() { mClock.start(); }

    bool isSet(Kind kind) const { return mAt[kind] != never; }
    /** Sets @a kind to @a msec from now and arms the timer, owned by @a owner, if nearer. */
    void set(Kind kind, int msec, QObject* owner)
    {
        mAt[kind] = mClock.elapsed() + msec;
        arm(owner);
    }
    /** Moves @a kind, if set, to @a msec from now; the timer is left as it is. */
    void push(Kind kind, int msec)
    {
        if (mAt[kind] != never)
            mAt[kind] = mClock.elapsed() + msec;
    }
    void clear(Kind kind) { mAt[kind] = never; }
    void clearAll()
    {
        std::fill(std::begin(mAt), std::end(mAt), never);
        mTimer.stop();
    }

    /** Whether @a timerId is this timer's. */
    bool owns(int timerId) const { return timerId == mTimer.timerId(); }
    /**
     * On the timer's event: the first kind that is due, cleared (KindCount: none). The timer is
     * stopped, or armed for what is left when nothing is due.
     */
    Kind takeExpired(QObject* owner)
    {
        mTimer.stop();
        mArmedAt = never;
        const qint64 now = mClock.elapsed();
        for (int kind = 0; kind < KindCount; ++kind) {
            if (mAt[kind] <= now) {
                mAt[kind] = never;
                return Kind(kind);
            }
        }
        arm(owner);
        return KindCount;
    }
    /** After takeExpired() found a kind due: arms the timer for the others. */
    void rearm(QObject* owner) { arm(owner); }

private:
    static constexpr qint64 never = std::numeric_limits<qint64>::max();

    void arm(QObject* owner)
    {
        const qint64 nearest = *std::min_element(std::begin(mAt), std::end(mAt));
        if (nearest == never) {
            mTimer.stop();
            mArmedAt = never;
            return;
        }
        if (mTimer.isActive() && mArmedAt <= nearest)
            return;
        mArmedAt = nearest;
        mTimer.start(int(std::max<qint64>(nearest - mClock.elapsed(), 0)), owner);
    }

    QElapsedTimer mClock;
    QBasicTimer mTimer;
    qint64 mArmedAt = never;
    qint64 mAt[KindCount] = { never, never, never };
};

} // namespace vesk::internal

#endif // VESK_INTERNAL_DEADLINES_H
