// SPDX-License-Identifier: MIT
#include "internal/RegionSender.h"

#include <vesk/FileRegionSource.h>

#include <QIODevice>

#include <algorithm>

#ifdef Q_OS_LINUX
#include <sys/stat.h>
#endif

namespace vesk::internal {

namespace {

    // A region below this goes with the bytes around it: copying a few KiB costs less than a
    // call of its own and the pass of the event loop that follows it.
    constexpr qint64 minRegionBytes = 16 * 1024;

    bool isRegularFile(int fd)
    {
#ifdef Q_OS_LINUX
        struct stat info;
        return fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
#else
        Q_UNUSED(fd);
        return false;
#endif
    }

} // namespace

RegionSender::RegionSender(FileRegionSource* source, FileSender* sender)
    : mSource(source), mSender(sender), mLastFile(-1), mLastEnd(-1), mStopped(false)
{ }

RegionSender* RegionSender::create(QIODevice* from, QIODevice* to)
{
    auto* source = dynamic_cast<FileRegionSource*>(from);
    if (!source)
        return nullptr;
    FileSender* sender = FileSender::createForSocket(to);
    return sender ? new RegionSender(source, sender) : nullptr;
}

qint64 RegionSender::bytesBefore() const
{
    if (mStopped)
        return -1;
    const FileRegionSource::Region region = mSource->nextFileRegion();
    if (region.length <= 0 || region.bytesBefore < 0 || region.offset < 0)
        return -1;
    // The end of a region already under way goes the same way, however short it is.
    const bool continued = region.bytesBefore == 0 && region.fileDescriptor == mLastFile
            && region.offset == mLastEnd;
    if (region.length < minRegionBytes && !continued)
        return -1;
    return region.bytesBefore;
}

RegionSender::Result RegionSender::send(qint64 max, qint64* sent)
{
    *sent = 0;
    const FileRegionSource::Region region = mSource->nextFileRegion();
    if (region.length <= 0 || region.bytesBefore != 0)
        return Result::Sent;
    // The device vouches for its descriptor; a pipe or socket given by mistake is read instead.
    if (!isRegularFile(region.fileDescriptor)) {
        mStopped = true;
        return Result::SourceEnded;
    }
    mSender->setFile(region.fileDescriptor, region.offset);
    const FileSender::Result result = mSender->send(std::min(max, region.length), sent);
    mLastFile = region.fileDescriptor;
    mLastEnd = region.offset + *sent;
    if (*sent > 0 && !mSource->skipFileRegion(*sent))
        return Result::SourceFailed;
    switch (result) {
    case FileSender::Result::Sent:
        return Result::Sent;
    case FileSender::Result::Full:
        return Result::Full;
    case FileSender::Result::SourceEnded:
        // Whatever the source says of its regions now, the rest is read from it.
        mStopped = true;
        return Result::SourceEnded;
    case FileSender::Result::Failed:
        break;
    }
    return Result::Failed;
}

} // namespace vesk::internal
