// SPDX-License-Identifier: MIT
#ifndef FILESHARE_UPLOADLIMITS_H
#define FILESHARE_UPLOADLIMITS_H

#include <QtGlobal>

#include <functional>
#include <memory>

class SpaceReservation;

/**
 * The disk space that admitted uploads still need: each upload with a length reserves it at its
 * head, so that uploads admitted together cannot together outgrow the disk; bytes without a
 * length in advance (chunked bodies) are checked as they come against the free space less what
 * the others reserved. The file store owns it; every reservation shares it, so it lives as
 * long as the last of them.
 */
class SpaceReservations : public std::enable_shared_from_this<SpaceReservations>
{
public:
    /** @a freeSpace tells the bytes free for the share now, -1 if unknown (nothing is refused). */
    explicit SpaceReservations(std::function<qint64()> freeSpace);

    /**
     * Reserves @a bytes (0 for a body of unknown length) for one upload if the free space, less
     * every reservation and less @a keepFree, covers them; nothing otherwise. The reservation
     * ends when its last holder lets it go.
     */
    std::shared_ptr<SpaceReservation> reserve(qint64 bytes, qint64 keepFree);
    /** The bytes reserved and not yet written. */
    qint64 reserved() const { return mReserved; }

private:
    friend class SpaceReservation;

    bool fits(qint64 bytes, qint64 keepFree) const;

    std::function<qint64()> mFreeSpace;
    qint64 mReserved;
};

/**
 * One upload's share of SpaceReservations: the bytes it announced and has not written yet.
 * Writes within them always fit (they were admitted); writes past them must fit the free space
 * less the others' reservations. Released by release() or with its last holder.
 */
class SpaceReservation
{
public:
    SpaceReservation(std::shared_ptr<SpaceReservations> pool, qint64 bytes, qint64 keepFree);
    ~SpaceReservation();
    SpaceReservation(const SpaceReservation&) = delete;
    SpaceReservation& operator=(const SpaceReservation&) = delete;

    /**
     * Accounts for @a bytes about to be written; false, with nothing accounted, when they do not
     * fit and should not be written.
     */
    bool consume(qint64 bytes);
    /** Gives back what is still reserved; further writes are not checked. */
    void release();
    qint64 outstanding() const { return mOutstanding; }

private:
    std::shared_ptr<SpaceReservations> mPool;
    qint64 mOutstanding;
    qint64 mKeepFree;
};

/**
 * The least progress an upload must make in every period of the stall timeout: 256 KiB, or
 * the rest of its body if that is less. At the default period of a minute that is about
 * 4 KiB/s, below a 56k modem, so no real network is cut; a client that trickles a few bytes at
 * a time to keep its connection and its reservation is ended within one period.
 */
class ProgressFloor
{
public:
    static constexpr qint64 minBytesPerPeriod = 256 * 1024;

    explicit ProgressFloor(qint64 minBytes = minBytesPerPeriod);

    /**
     * Called at the end of each period with the bytes @a delivered so far out of @a total
     * (-1 for a body of unknown length): false when this period fell short of the floor.
     */
    bool check(qint64 delivered, qint64 total);

private:
    qint64 mMinBytes;
    qint64 mLast;
};

#endif // FILESHARE_UPLOADLIMITS_H
