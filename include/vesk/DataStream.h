// SPDX-License-Identifier: MIT
#ifndef VESK_DATASTREAM_H
#define VESK_DATASTREAM_H

#include <vesk/vesk_export.h>

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QScopedPointer>

class QAbstractSocket;
class QIODevice;

namespace vesk {

namespace internal {
    struct StreamFactory;
    class FileSender;
    class RegionSender;
} // namespace internal

class HttpRequest;
class Logger;
class LoggerFactory;

/**
 * Copies bytes from one device to another without blocking the event loop, one chunk per step,
 * delivering a prebody first: a given number of bytes, or, for a size of -1, everything until
 * its source ends (a request body of unknown length, a response sent chunked). Created only by HttpRequest's two stream
 * factories, as a child of the request. It emits signalDone() once every byte is delivered and
 * then deletes itself; on a failure it deletes itself without signalDone(). It never opens,
 * closes or deletes either device.
 */
class VESK_EXPORT DataStream : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DataStream)

public:
    /** Why a stream failed. */
    enum class Failure {
        None, ///< it has not failed
        SourceEnded, ///< the source ended before fileSize bytes: a file that shrank, a client gone
        SourceBroken, ///< the source closed or refused a read
        BadInput, ///< the client's body was malformed (bad chunk framing)
        TooLong, ///< the body passed the stream's maxSize
        TargetRefused, ///< the target was not writable or took fewer bytes than given
        RequestEnded, ///< the request was destroyed mid-stream
    };
    Q_ENUM(Failure)

    /** Restores the read buffer size of a source socket it bounded; closes neither device. */
    ~DataStream() override;

    /** Bytes written to the target so far; all of fileSize once signalDone() came. */
    qint64 bytesDelivered() const;
    /**
     * The number of bytes this stream is to deliver, prebody included. For a stream of unknown
     * length -1 until its source ends, then the length delivered (so in signalDone()).
     */
    qint64 fileSize() const;
    /** Whether the stream has ended, by signalDone() or signalFailed(). */
    bool isFinished() const;
    /** Why it failed, once signalFailed() came. */
    Failure failure() const;

Q_SIGNALS:
    /**
     * Every byte was delivered; the stream has already requested its own deletion. A receiver
     * of this or of signalFailed() may delete the request (and the stream with it) at once,
     * except for Failure::RequestEnded, which comes while the request is being destroyed.
     */
    void signalDone();
    /**
     * The stream ended before it delivered every byte: the source ended early, the target
     * refused a write, or the request went away mid-stream. @a reason says which for a log;
     * bytesDelivered() tells how far it got. Comes once, instead of signalDone(), and the
     * stream has already requested its own deletion (or is being destroyed).
     */
    void signalFailed(const QString& reason);

private:
    // Streams are made, configured and ended through internal::StreamFactory only.
    friend struct internal::StreamFactory;

    explicit DataStream(QIODevice* from, QIODevice* to, const QByteArray& bodyPartial,
                        qint64 fileLength, size_t bufferSize, LoggerFactory* loggerFactory,
                        QObject* parent);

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

} // namespace vesk

#endif // VESK_DATASTREAM_H
