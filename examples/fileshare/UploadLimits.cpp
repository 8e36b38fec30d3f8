// SPDX-License-Identifier: MIT
#include "UploadLimits.h"

#include <algorithm>
#include <utility>

// Keeps a running total of disk bytes promised to uploads and tests new demands against the free
// space less that total. A reservation adds its bytes on construction, takes them off as writes
// consume them, and gives back the rest on release. Separately, a floor measures progress between
// successive checks.
SpaceReservations::SpaceReservations(std::function<qint64()> freeSpace)
    : mFreeSpace(std::move(freeSpace)), mReserved(0)
{ }

std::shared_ptr<SpaceReservation> SpaceReservations::reserve(qint64 bytes, qint64 keepFree)
{
    bytes = std::max<qint64>(bytes, 0);
    if (!fits(bytes, keepFree))
        return nullptr;
    return std::make_shared<SpaceReservation>(shared_from_this(), bytes, keepFree);
}

// The free space counts what was written already; the reservations count what is still to
// come, so each byte is counted once.
bool SpaceReservations::fits(qint64 bytes, qint64 keepFree) const
{
    const qint64 free = mFreeSpace ? mFreeSpace() : -1;
    if (free < 0)
        return true;
    return free - mReserved - keepFree >= bytes;
}

SpaceReservation::SpaceReservation(std::shared_ptr<SpaceReservations> pool, qint64 bytes,
                                   qint64 keepFree)
    : mPool(std::move(pool)), mOutstanding(bytes), mKeepFree(keepFree)
{
    mPool->mReserved += mOutstanding;
}

SpaceReservation::~SpaceReservation()
{
    release();
}

bool SpaceReservation::consume(qint64 bytes)
{
    if (!mPool)
        return true;
    const qint64 covered = std::min(bytes, mOutstanding);
    // Nothing is deducted yet, so the total still holds the covered part: with 10 outstanding and
    // 15 to write, the 5 beyond must fit besides those 10.
    if (bytes > covered && !mPool->fits(bytes - covered, mKeepFree))
        return false;
    mOutstanding -= covered;
    mPool->mReserved -= covered;
    return true;
}

void SpaceReservation::release()
{
    if (!mPool)
        return;
    mPool->mReserved -= mOutstanding;
    mOutstanding = 0;
    mPool.reset();
}

ProgressFloor::ProgressFloor(qint64 minBytes) : mMinBytes(minBytes), mLast(0) { }

bool ProgressFloor::check(qint64 delivered, qint64 total)
{
    // With a 256 KiB floor, 300 KiB in total and 256 KiB at the last check, 44 KiB suffice.
    const qint64 needed = total < 0 ? mMinBytes : std::min(mMinBytes, total - mLast);
    const bool enough = delivered - mLast >= needed;
    mLast = delivered;
    return enough;
}
