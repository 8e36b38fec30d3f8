// SPDX-License-Identifier: MIT
#ifndef VESK_INTERNAL_STREAMPUMP_H
#define VESK_INTERNAL_STREAMPUMP_H

#include <vesk/DataStream.h>

#include <QByteArray>
#include <QPointer>
#include <QScopedPointer>

class QAbstractSocket;
class QIODevice;

namespace vesk {
class Logger;
class LoggerFactory;
} // namespace vesk

namespace vesk::internal {

class FileSender;
class RegionSender;

/**
 * What moves a DataStream's bytes: reads the source a chunk at a time, writes the target as it
 * takes them (or hands a regular file to the kernel), and ends the stream with its outcome. It
 * is the stream's private side; the stream's signals are emitted through @c q.
 */
class StreamPump
{
    Q_DISABLE_COPY_MOVE(StreamPump)

public:
    using Failure = DataStream::Failure;

    StreamPump(DataStream* stream, QIODevice* from, QIODevice* to, const QByteArray& bodyPartial,
               qint64 fileLength, size_t bufferSize, LoggerFactory* loggerFactory);
    ~StreamPump();

    void configure(qint64 maxLength, bool chunkedOut, int hopMsec);
    void readNext();
    void writeNext();
    void scheduleRead();
    void scheduleWrite();
    bool targetBacklogged() const;
    bool sourceEnded() const;
    void finish();
    void finishUnknownLength();
    void fail(Failure failure, const QString& reason);
    void failBrokenSource();
    void sendFromFile();
    void sendPiece();
    void reportSent(qint64 bytes);
    void logKernelBytes();
    void sendRegion();
    bool readyForKernel();
    qint64 kernelStep() const;
    void continueAfterKernel();

    DataStream* const q;
    bool mReadyWrite;
    QByteArray mBuffer;
    QByteArray mBodyPartial;
    QIODevice* mFrom;
    QIODevice* mTo;
    qint64 mBufferSize;
    qint64 alreadyRead;
    qint64 mFileLength;
    bool mFromSupportsSignals;
    bool mToSupportsSignals;
    QScopedPointer<vesk::Logger> mLogger;
    bool mPollPending;
    QByteArray mSpare;
    QByteArray mSpareOlder;
    QPointer<QAbstractSocket> mSourceSocket;
    qint64 mSourceReadBufferSize;
    qint64 mDelivered;
    bool mFinished;
    // Set by the request that creates the stream: an upper bound for a body of unknown length,
    // chunk framing for a response of unknown length, and the delay between steps.
    qint64 mMaxLength;
    bool mChunkedOut;
    bool mSourceFinished;
    int mHopMsec;
    Failure mFailure;
    // A regular file to a plain TCP socket goes by the kernel's sendfile(); null while copying.
    QScopedPointer<internal::FileSender> mFileSender;
    // Set while the stream itself reports bytes the kernel took, so that it does not take the
    // report as the socket's.
    bool mReportingSent;
    // A source that names regions of its files sends them by the kernel too; null otherwise.
    QScopedPointer<internal::RegionSender> mRegions;
    // Set when the kernel's buffer is full, so that the next step copies a piece of the region.
    bool mRegionPiece;
};

} // namespace vesk::internal

#endif // VESK_INTERNAL_STREAMPUMP_H
