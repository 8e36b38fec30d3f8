// SPDX-License-Identifier: MIT
#ifndef VESK_INTERNAL_REGIONSENDER_H
#define VESK_INTERNAL_REGIONSENDER_H

#include "internal/FileSender.h"

#include <QScopedPointer>
#include <QtGlobal>

class QIODevice;

namespace vesk {
class FileRegionSource;
}

namespace vesk::internal {

// Hands the file regions a FileRegionSource names to a plain TCP socket with sendfile(), and
// moves the source past what went; the stream reads the bytes between the regions itself.
class RegionSender
{
public:
    enum class Result {
        Sent, // everything asked for went
        Full, // the socket took what it could and would block now
        SourceEnded, // the file ends inside its region or is none: the rest is read from the source
        SourceFailed, // the source refused to move past what went: its errorString() says why
        Failed, // the socket refused: error() says why
    };

    // A sender for @a from to @a to if @a from names file regions and @a to is a socket that
    // FileSender can send to; otherwise nullptr.
    static RegionSender* create(QIODevice* from, QIODevice* to);

    // How many bytes the stream reads from the source before the next region it is to send:
    // 0 when one starts now, -1 when none is known or the next is too small to be worth a call
    // of its own (it is read with the rest).
    qint64 bytesBefore() const;
    // Sends up to @a max bytes of the region that starts now; @a sent gets how many went.
    Result send(qint64 max, qint64* sent);

    int error() const { return mSender->error(); }
    // Bytes the kernel sent from the source's files.
    qint64 kernelBytes() const { return mSender->kernelBytes(); }
    /** Lets the socket's held-back segments go, as the stream ends. */
    void releaseSocket() { mSender->releaseSocket(); }

private:
    RegionSender(FileRegionSource* source, FileSender* sender);

    FileRegionSource* mSource;
    QScopedPointer<FileSender> mSender;
    // Where the last send ended, to tell the rest of a region from a new one.
    int mLastFile;
    qint64 mLastEnd;
    // Set once a region proved wrong: the stream reads everything from then on.
    bool mStopped;
};

} // namespace vesk::internal

#endif // VESK_INTERNAL_REGIONSENDER_H
