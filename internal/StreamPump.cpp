// SPDX-License-Identifier: MIT
#include "internal/StreamPump.h"

#include <vesk/Logger.h>

#include "internal/ChunkedBody.h"
#include "internal/FileSender.h"
#include "internal/OutgoingQueue.h"
#include "internal/PassBudget.h"
#include "internal/RegionSender.h"
#include "internal/Trace.h"

#include <QAbstractSocket>
#include <QDebug>
#include <QFileDevice>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <utility>

namespace vesk::internal {

namespace {

    constexpr int hopMsec = 1;
    constexpr int pollMsec = 1000;
    // What a zero-copy stream writes through the socket itself when the kernel's buffer is full:
    // small, since it is copied, and enough to arm the socket's write notifier, whose
    // bytesWritten() says when there is room again, and to leave unsent bytes a stall is seen by.
    constexpr qint64 pieceBytes = 16 * 1024;

    // A paced stream takes at most the budget in one step, one step a pass of the event loop;
    // a timer-stepped one takes a whole chunk a step, as its rate depends on it.
    qint64 stepBytes(qint64 bufferSize, int hopMsec)
    {
        return hopMsec == 0 ? std::min(bufferSize, internal::passBudgetBytes) : bufferSize;
    }

    QString flag(bool value)
    {
        return value ? QStringLiteral("1") : QStringLiteral("0");
    }

} // namespace

StreamPump::StreamPump(DataStream* stream, QIODevice* from, QIODevice* to,
                       const QByteArray& bodyPartial, qint64 fileLength, size_t bufferSize,
                       LoggerFactory* loggerFactory)
    : q(stream),
      mReadyWrite(true)
      // Never deliver more than asked for: bytes past fileLength are not part of this body. A
      // negative length means "until the source ends".
      ,
      mBodyPartial(fileLength >= 0 && bodyPartial.size() > fileLength ? bodyPartial.left(fileLength)
                                                                      : bodyPartial),
      mFrom(from),
      mTo(to),
      mBufferSize(qint64(bufferSize)),
      alreadyRead(0),
      mFileLength(fileLength),
      mFromSupportsSignals(false),
      mToSupportsSignals(false),
      mLogger(loggerFactory->createLogger(q)),
      mPollPending(false),
      mSourceReadBufferSize(0),
      mDelivered(0),
      mFinished(false),
      mMaxLength(-1),
      mChunkedOut(false),
      mSourceFinished(false),
      mHopMsec(hopMsec),
      mFailure(Failure::None),
      mReportingSent(false),
      mRegionPiece(false)
{
    // A request whose connection has already ended or moved on has no socket to give.
    if (!mFrom || !mTo) {
        QTimer::singleShot(hopMsec, q, [this]() {
            fail(mFrom ? Failure::TargetRefused : Failure::SourceEnded,
                 QStringLiteral("the connection has ended"));
        });
        return;
    }
    if (mFileLength == 0) {
        VESK_WARNING(mLogger, QStringLiteral("file size = 0 - done"));
        QTimer::singleShot(hopMsec, q, [this]() { finish(); });
        return;
    }
    VESK_DEBUG(mLogger, QStringLiteral("DataStream c_tor"));
    if (bodyPartial.size() > mBodyPartial.size()) {
        VESK_DEBUG(mLogger,
                   QStringLiteral("prebody of %1 bytes cut to the %2 bytes asked for")
                           .arg(QString::number(bodyPartial.size()), QString::number(mFileLength)));
    }
    // A whole body from a regular file to a plain TCP socket needs no buffer of its own.
    if (mFileLength > 0 && mBodyPartial.isEmpty())
        mFileSender.reset(internal::FileSender::create(mFrom, mTo));
    if (mFileSender) {
        VESK_DEBUG(
                mLogger,
                QStringLiteral("sendfile: %1 bytes from offset %2")
                        .arg(QString::number(mFileLength), QString::number(mFileSender->offset())));
    } else {
        mBuffer.reserve(mBufferSize);
    }
    if (!mFileSender && mFileLength > 0)
        mRegions.reset(internal::RegionSender::create(mFrom, mTo));
    if (mRegions)
        VESK_DEBUG(mLogger, QStringLiteral("sendfile: file regions of the source"));

    mFromSupportsSignals = !qobject_cast<QFileDevice*>(mFrom);
    mToSupportsSignals = !qobject_cast<QFileDevice*>(mTo);
    VESK_DEBUG(mLogger,
               QStringLiteral("signal support - from: %1 - to: %2")
                       .arg(flag(mFromSupportsSignals), flag(mToSupportsSignals)));

    auto* sock = qobject_cast<QTcpSocket*>(mFrom);
    // A trace line, although it goes straight to the message log: it follows the threshold.
    if (mLogger->isEnabled(LogLevel::Debug))
        qWarning() << "######################### SOCK" << sock;
    // Sequential sources (sockets, a decoded chunked body, processes) announce their bytes;
    // files and buffers are read as the pump cycles.
    if (mFrom->isSequential()) {
        QObject::connect(mFrom, &QIODevice::readyRead, q, [this]() {
            VESK_DEBUG(mLogger, QStringLiteral(">> DataStream readyRead"));
            scheduleRead();
        });
        QObject::connect(mFrom, &QIODevice::readChannelFinished, q, [this]() {
            mSourceFinished = true;
            scheduleRead();
        });
    }
    // A device that closes itself tells so only here; the step after finds it closed.
    QObject::connect(mFrom, &QIODevice::aboutToClose, q, [this]() { scheduleRead(); });
    if (sock) {
        // A socket buffers whatever the peer sends. Bounding its buffer while the body streams
        // lets TCP flow control hold a fast client back instead of filling memory.
        mSourceSocket = sock;
        mSourceReadBufferSize = sock->readBufferSize();
        sock->setReadBufferSize(2 * mBufferSize);
    }
    if (mToSupportsSignals) {
        const auto written = [this](qint64) {
            if (mReportingSent)
                return;
            VESK_DEBUG(mLogger, QStringLiteral(">> DataStream write"));
            mReadyWrite = true;
            scheduleRead();
        };
        QObject::connect(mTo, &QIODevice::bytesWritten, q, written);
        // A TLS socket reports plaintext as written once it is encrypted, while the encrypted
        // bytes still wait to be sent and count against the queue: their leaving is the
        // signal to go on.
        if (auto* tls = qobject_cast<QSslSocket*>(mTo))
            QObject::connect(tls, &QSslSocket::encryptedBytesWritten, q, written);
    }
    scheduleRead();
}

StreamPump::~StreamPump()
{
    VESK_DEBUG(mLogger, QStringLiteral("~DataStream"));
    mLogger.reset();
    // The socket may already be gone when the stream dies with its request.
    if (mSourceSocket)
        mSourceSocket->setReadBufferSize(mSourceReadBufferSize);
}

void StreamPump::configure(qint64 maxLength, bool chunkedOut, int hopMsec)
{
    mMaxLength = maxLength;
    mChunkedOut = chunkedOut;
    if (hopMsec >= 0)
        mHopMsec = hopMsec;
}

void StreamPump::scheduleRead()
{
    QTimer::singleShot(mHopMsec, q, [this]() { readNext(); });
}

void StreamPump::scheduleWrite()
{
    QTimer::singleShot(mHopMsec, q, [this]() { writeNext(); });
}

// A socket queues whatever it is given; taking a new chunk only while less than one chunk waits
// there keeps memory bounded however slowly the peer reads.
bool StreamPump::targetBacklogged() const
{
    if (!mToSupportsSignals)
        return false;
    return !mReadyWrite || internal::bytesStillToSend(mTo) >= mBufferSize;
}

// A source with nothing to read may still grow, unless it is a socket that is no longer
// connected, a device that has finished or closed, or a file read to its end: then the bytes
// still missing will never come. For a stream of unknown length, any random-access device
// read to its end has ended.
bool StreamPump::sourceEnded() const
{
    if (!mFrom->isOpen() || mSourceFinished)
        return true;
    if (const auto* socket = qobject_cast<const QAbstractSocket*>(mFrom))
        return socket->state() != QAbstractSocket::ConnectedState;
    if (mFrom->isSequential() || !mFrom->atEnd())
        return false;
    return mFileLength < 0 || qobject_cast<const QFileDevice*>(mFrom);
}

void StreamPump::finishUnknownLength()
{
    VESK_DEBUG(mLogger, QStringLiteral("source ended after %1 bytes: done").arg(alreadyRead));
    if (mChunkedOut && mTo->write("0\r\n\r\n") != 5) {
        fail(Failure::TargetRefused, QStringLiteral("cannot write the last chunk"));
        return;
    }
    // The length is known now, for the receivers of signalDone().
    mFileLength = alreadyRead;
    finish();
}

void StreamPump::finish()
{
    if (mFinished)
        return;
    mFinished = true;
    if (mFileSender) {
        // The file stands after the bytes sent, as if they had been read from it.
        mFrom->seek(mFileSender->offset());
        mFileSender->releaseSocket();
        logKernelBytes();
    } else if (mRegions) {
        mRegions->releaseSocket();
        logKernelBytes();
    }
    // A receiver may delete the request, and this stream with it.
    const QPointer<DataStream> self(q);
    Q_EMIT q->signalDone();
    if (self)
        q->deleteLater();
}

// A decoded request body that closed on bad framing is bad input; any other source that closed
// or failed a read broke off.
void StreamPump::failBrokenSource()
{
    const auto* body = qobject_cast<const internal::ChunkedBody*>(mFrom);
    if (body && body->lineTooLong()) {
        fail(Failure::TooLong,
             QStringLiteral("chunk line above %1 bytes").arg(internal::maxChunkLineBytes));
    } else if (body && body->failed()) {
        fail(Failure::BadInput,
             QStringLiteral("bad chunked body after %1 bytes").arg(QString::number(alreadyRead)));
    } else {
        fail(Failure::SourceBroken,
             QStringLiteral("source closed after %1 bytes").arg(QString::number(alreadyRead)));
    }
}

void StreamPump::fail(Failure failure, const QString& reason)
{
    if (mFinished)
        return;
    mFinished = true;
    mFailure = failure;
    if (mFileSender)
        mFileSender->releaseSocket();
    else if (mRegions)
        mRegions->releaseSocket();
    if (mFileSender || mRegions)
        logKernelBytes();
    VESK_WARNING(mLogger,
                 QStringLiteral("failed: %1 (%2 of %3 bytes delivered)")
                         .arg(reason, QString::number(mDelivered), QString::number(mFileLength)));
    const QPointer<DataStream> self(q);
    Q_EMIT q->signalFailed(reason);
    if (self)
        q->deleteLater();
}

void StreamPump::readNext()
{
    // Steps still queued when the stream ended find nothing to do.
    if (mFinished)
        return;
    if (mFileSender) {
        sendFromFile();
        return;
    }
    VESK_DEBUG(mLogger, QStringLiteral("read: readNext: %1").arg(mBuffer.size()));
    if (!mBuffer.isEmpty()) {
        VESK_DEBUG(mLogger, QStringLiteral("read: ignoring read until buffer was written"));
        return;
    }
    if (targetBacklogged()) {
        VESK_DEBUG(mLogger, QStringLiteral("read: won't read until write is ready!"));
        return;
    }
    if (!mBodyPartial.isEmpty()) {
        mBuffer = mBodyPartial;
        alreadyRead += mBuffer.size();
        if (mMaxLength >= 0 && alreadyRead > mMaxLength) {
            fail(Failure::TooLong,
                 QStringLiteral("longer than %1 bytes").arg(QString::number(mMaxLength)));
            return;
        }
        VESK_DEBUG(mLogger, QStringLiteral("read: prebody size: %1").arg(mBuffer.size()));
        mBodyPartial.clear();
        VESK_DEBUG(mLogger, QStringLiteral("read: queueing writeNext after prebody read"));
        scheduleWrite();
        return;
    }
    // A closed random-access device still counts its size as available.
    if (!mFrom->isOpen() || mFrom->bytesAvailable() <= 0) {
        if (sourceEnded()) {
            // A stream of unknown length ends with its source, unless the source broke off: a
            // device that closed once its last byte was read has ended, a chunked body that
            // closed before its last chunk has not.
            const auto* body = qobject_cast<const internal::ChunkedBody*>(mFrom);
            if (mFileLength < 0 && (mFrom->isOpen() || !body || body->isComplete()))
                finishUnknownLength();
            else if (mFileLength < 0)
                failBrokenSource();
            else
                fail(Failure::SourceEnded,
                     QStringLiteral("source ended after %1 of %2 bytes")
                             .arg(QString::number(alreadyRead), QString::number(mFileLength)));
            return;
        }
        VESK_DEBUG(mLogger, QStringLiteral("read: no bytes available and not ready read"));
        // One poll at a time, however many notifications found the source empty.
        if (!mPollPending) {
            mPollPending = true;
            QTimer::singleShot(pollMsec, q, [this]() {
                mPollPending = false;
                readNext();
            });
        }
        return;
    }
    const qint64 step = stepBytes(mBufferSize, mHopMsec);
    // The socket reads from the kernel up to its bound in one pass: two steps.
    if (mSourceSocket && mSourceSocket->readBufferSize() > 2 * step)
        mSourceSocket->setReadBufferSize(2 * step);
    qint64 n = mFileLength < 0 ? step : std::min(step, mFileLength - alreadyRead);
    if (mRegions) {
        // A region that starts now goes by the kernel; one ahead bounds what is read before it.
        const qint64 before = mRegions->bytesBefore();
        if (before == 0 && !std::exchange(mRegionPiece, false)) {
            sendRegion();
            return;
        }
        if (before >= 0)
            n = std::min(n, before == 0 ? pieceBytes : before);
    }
    if (n > 0) {
        // Reads into a kept block that the target has let go of, if there is one: no allocation.
        if (mSpareOlder.isDetached())
            mBuffer = std::move(mSpareOlder);
        else if (mSpare.isDetached())
            mBuffer = std::move(mSpare);
        mBuffer.resize(n);
        const qint64 got = mFrom->read(mBuffer.data(), n);
        mBuffer.resize(std::max<qint64>(got, 0));
    }
    VESK_DEBUG(mLogger, QStringLiteral("read: mPos is now %1").arg(mBuffer.size()));
    alreadyRead += mBuffer.size();
    VESK_DEBUG(mLogger, QStringLiteral("read: alreadyRead = %1").arg(alreadyRead));
    if (mMaxLength >= 0 && alreadyRead > mMaxLength) {
        fail(Failure::TooLong,
             QStringLiteral("longer than %1 bytes").arg(QString::number(mMaxLength)));
        return;
    }
    if (mBuffer.isEmpty()) {
        VESK_DEBUG(mLogger, QStringLiteral("read: cannot read anything"));
        failBrokenSource();
        return;
    }
    VESK_DEBUG(mLogger, QStringLiteral("read: queueing writeNext"));
    // Paced by the network, the chunk goes out at once; the target's readiness paces the next.
    if (mHopMsec == 0)
        writeNext();
    else
        scheduleWrite();
}

void StreamPump::writeNext()
{
    if (mFinished)
        return;
    VESK_DEBUG(mLogger, QStringLiteral("write: writeNext: %1").arg(mBuffer.size()));
    if (mBuffer.isEmpty()) {
        VESK_DEBUG(mLogger, QStringLiteral("write: nothing to write"));
        scheduleRead();
        return;
    }
    if (!mTo->isOpen() || !mTo->isWritable()) {
        VESK_DEBUG(mLogger,
                   QStringLiteral("write: file error: open? %1 - writable? %2")
                           .arg(flag(mTo->isOpen()), flag(mTo->isWritable())));
        fail(Failure::TargetRefused, QStringLiteral("target not writable"));
        return;
    }
    if (mToSupportsSignals && !mReadyWrite) {
        VESK_DEBUG(mLogger, QStringLiteral("write: !mReadyWrite"));
        return;
    }
    if (mToSupportsSignals)
        mReadyWrite = false;
    qint64 written = -1;
    if (mChunkedOut) {
        // A response of unknown length goes out in chunks, each framed with its size.
        const QByteArray size = QByteArray::number(mBuffer.size(), 16) + "\r\n";
        const qint64 framed = mTo->write(size + mBuffer + "\r\n");
        written = framed == size.size() + mBuffer.size() + 2 ? mBuffer.size() : -1;
    } else {
        written = mTo->write(mBuffer);
    }
    VESK_DEBUG(mLogger, QStringLiteral("write: wrote to buffer %1 bytes").arg(written));
    VESK_DEBUG(mLogger,
               QStringLiteral("write: %1 / %2 bytes done (%3 bytes left until DataStream done)")
                       .arg(QString::number(alreadyRead), QString::number(mFileLength),
                            QString::number(mFileLength - alreadyRead)));
    if (written < mBuffer.size()) {
        VESK_WARNING(mLogger,
                     QStringLiteral("write: cannot write all bytes: %1 / %2 bytes")
                             .arg(QString::number(mBuffer.size()), QString::number(written)));
        fail(Failure::TargetRefused, QStringLiteral("short write to the target"));
        return;
    }
    mDelivered += mBuffer.size();
    VESK_DEBUG(
            mLogger,
            QStringLiteral("write: mPos is now %1 and was set to zero now!!").arg(mBuffer.size()));
    // A socket queues the chunk without copying it, so its block stays shared until sent, and
    // a slow reader still holds the block before it too. The last two blocks are kept; the next
    // chunk reuses whichever the socket has released by then.
    mSpareOlder = std::exchange(mSpare, std::move(mBuffer));
    mBuffer = QByteArray();
    if (alreadyRead == mFileLength) {
        VESK_DEBUG(mLogger, QStringLiteral("write: DONE!"));
        finish();
        return;
    }
    if (mToSupportsSignals)
        VESK_DEBUG(mLogger, QStringLiteral("write: waiting for bytes written to be triggered..."));
    VESK_DEBUG(mLogger, QStringLiteral("write: queueing writeNext again"));
    if (mHopMsec == 0)
        scheduleRead();
    else
        scheduleWrite();
}

// --- Zero-copy: a regular file to a plain TCP socket ---

void StreamPump::sendFromFile()
{
    if (!mFrom->isOpen()
        || qobject_cast<QFileDevice*>(mFrom)->handle() != mFileSender->fileDescriptor()) {
        // Closed by its owner: its descriptor may already stand for another file.
        fail(Failure::SourceEnded,
             QStringLiteral("source ended after %1 of %2 bytes")
                     .arg(QString::number(alreadyRead), QString::number(mFileLength)));
        return;
    }
    if (!readyForKernel())
        return;
    qint64 sent = 0;
    const internal::FileSender::Result result = mFileSender->send(kernelStep(), &sent);
    const QPointer<DataStream> self(q);
    reportSent(sent);
    if (!self || mFinished)
        return;
    switch (result) {
    case internal::FileSender::Result::Sent:
        continueAfterKernel();
        return;
    case internal::FileSender::Result::Full:
        sendPiece();
        return;
    case internal::FileSender::Result::SourceEnded:
        fail(Failure::SourceEnded,
             QStringLiteral("source ended after %1 of %2 bytes")
                     .arg(QString::number(alreadyRead), QString::number(mFileLength)));
        return;
    case internal::FileSender::Result::Failed:
        fail(Failure::TargetRefused,
             QStringLiteral("cannot send to the client: %1")
                     .arg(QString::fromLocal8Bit(strerror(mFileSender->error()))));
        return;
    }
}

// Before a step by the kernel: the socket must still take bytes, and what it holds (the head,
// a piece, the bytes copied before a region) leaves first, in order; its bytesWritten() calls
// the next step. False: not now (waiting for it, or failed).
bool StreamPump::readyForKernel()
{
    auto* socket = static_cast<QAbstractSocket*>(mTo);
    if (!socket->isOpen() || !socket->isWritable()
        || socket->state() != QAbstractSocket::ConnectedState) {
        fail(Failure::TargetRefused, QStringLiteral("target not writable"));
        return false;
    }
    if (socket->bytesToWrite() > 0) {
        socket->flush();
        if (socket->bytesToWrite() > 0)
            return false;
    }
    return true;
}

// Paced by the network, one pass sends at most its budget, so that other connections get their
// turn; stepped on a timer, one chunk a step as when copying.
qint64 StreamPump::kernelStep() const
{
    const qint64 step = mHopMsec == 0 ? internal::sendPassBudget() : mBufferSize;
    return std::min(step, mFileLength - mDelivered);
}

// The kernel took all it was given: the stream is done, or takes its next step.
void StreamPump::continueAfterKernel()
{
    if (mDelivered == mFileLength)
        finish();
    else
        scheduleRead();
}

// The kernel's buffer for the socket is full: a small piece goes through the socket's own
// buffer, and its leaving calls the next step.
void StreamPump::sendPiece()
{
    QByteArray piece(std::min(pieceBytes, mFileLength - mDelivered), Qt::Uninitialized);
    const qint64 got = mFileSender->readPiece(piece.data(), piece.size());
    if (got == 0) {
        fail(Failure::SourceEnded,
             QStringLiteral("source ended after %1 of %2 bytes")
                     .arg(QString::number(alreadyRead), QString::number(mFileLength)));
        return;
    }
    if (got < 0) {
        fail(Failure::SourceBroken,
             QStringLiteral("cannot read the file after %1 bytes: %2")
                     .arg(QString::number(alreadyRead),
                          QString::fromLocal8Bit(strerror(mFileSender->error()))));
        return;
    }
    piece.resize(got);
    if (mTo->write(piece) != got) {
        fail(Failure::TargetRefused, QStringLiteral("short write to the target"));
        return;
    }
    alreadyRead += got;
    mDelivered += got;
    if (mDelivered == mFileLength)
        finish();
}

void StreamPump::logKernelBytes()
{
    const qint64 kernel = mFileSender ? mFileSender->kernelBytes() : mRegions->kernelBytes();
    VESK_DEBUG(mLogger,
               QStringLiteral("sendfile: %1 of %2 bytes sent by the kernel")
                       .arg(QString::number(kernel), QString::number(mDelivered)));
}

// Bytes the kernel took from the file count as written to the socket, for the stream and for
// those who watch the socket's progress (the request's stall timeout), as copied ones would.
void StreamPump::reportSent(qint64 bytes)
{
    if (bytes > 0) {
        alreadyRead += bytes;
        mDelivered += bytes;
        mReportingSent = true;
        const QPointer<DataStream> self(q);
        Q_EMIT mTo->bytesWritten(bytes);
        if (!self)
            return;
        mReportingSent = false;
    }
}

// --- File regions of a source to a plain TCP socket ---

// The bytes around the regions are copied by readNext(); a region that starts now goes here,
// with the pacing and the reports of a file sent whole.
void StreamPump::sendRegion()
{
    if (!readyForKernel())
        return;
    qint64 sent = 0;
    const internal::RegionSender::Result result = mRegions->send(kernelStep(), &sent);
    const QPointer<DataStream> self(q);
    reportSent(sent);
    if (!self || mFinished)
        return;
    switch (result) {
    case internal::RegionSender::Result::Sent:
        continueAfterKernel();
        return;
    case internal::RegionSender::Result::Full:
        // A small piece goes through the socket's own buffer, and its leaving calls the next step.
        mRegionPiece = true;
        readNext();
        return;
    case internal::RegionSender::Result::SourceEnded:
        // The rest is read from the source, which finds out what became of its file.
        scheduleRead();
        return;
    case internal::RegionSender::Result::SourceFailed:
        fail(Failure::SourceBroken,
             QStringLiteral("source failed after %1 bytes: %2")
                     .arg(QString::number(alreadyRead), mFrom->errorString()));
        return;
    case internal::RegionSender::Result::Failed:
        fail(Failure::TargetRefused,
             QStringLiteral("cannot send to the client: %1")
                     .arg(QString::fromLocal8Bit(strerror(mRegions->error()))));
        return;
    }
}

} // namespace vesk::internal
