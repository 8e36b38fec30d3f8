// SPDX-License-Identifier: MIT
#include <vesk/DataStream.h>

#include <vesk/Logger.h>

#include <QAbstractSocket>
#include <QDebug>
#include <QFileDevice>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace vesk {

namespace {

    constexpr int hopMsec = 1;
    constexpr int pollMsec = 1000;

    QString flag(bool value)
    {
        return value ? QStringLiteral("1") : QStringLiteral("0");
    }

} // namespace

DataStream::DataStream(QIODevice* from, QIODevice* to, const QByteArray& bodyPartial,
                       qint64 fileLength, size_t bufferSize, LoggerFactory* loggerFactory,
                       QObject* parent)
    : QObject(parent),
      mReadyWrite(true)
      // Never deliver more than asked for: bytes past fileLength are not part of this body.
      ,
      mBodyPartial(bodyPartial.size() > fileLength ? bodyPartial.left(qMax<qint64>(fileLength, 0))
                                                   : bodyPartial),
      mFrom(from),
      mTo(to),
      mBufferSize(qint64(bufferSize)),
      alreadyRead(0),
      mFileLength(fileLength),
      mFromSupportsSignals(false),
      mToSupportsSignals(false),
      mLogger(loggerFactory->createLogger(this)),
      mPollPending(false),
      mSourceReadBufferSize(0)
{
    if (mFileLength == 0) {
        mLogger->warning(QStringLiteral("file size = 0 - done"));
        QTimer::singleShot(hopMsec, this, [this]() {
            Q_EMIT signalDone();
            deleteLater();
        });
        return;
    }
    mLogger->debug(QStringLiteral("DataStream c_tor"));
    if (bodyPartial.size() > mBodyPartial.size()) {
        mLogger->debug(
                QStringLiteral("prebody of %1 bytes cut to the %2 bytes asked for")
                        .arg(QString::number(bodyPartial.size()), QString::number(mFileLength)));
    }
    mBuffer.reserve(mBufferSize);

    mFromSupportsSignals = !qobject_cast<QFileDevice*>(mFrom);
    mToSupportsSignals = !qobject_cast<QFileDevice*>(mTo);
    mLogger->debug(QStringLiteral("signal support - from: %1 - to: %2")
                           .arg(flag(mFromSupportsSignals), flag(mToSupportsSignals)));

    auto* sock = qobject_cast<QTcpSocket*>(mFrom);
    qWarning() << "######################### SOCK" << sock;
    if (sock) {
        connect(sock, &QTcpSocket::readyRead, this, [this]() {
            mLogger->debug(QStringLiteral(">> DataStream readyRead"));
            scheduleRead(hopMsec);
        });
        // A socket buffers whatever the peer sends. Bounding its buffer while the body streams
        // lets TCP flow control hold a fast client back instead of filling memory.
        mSourceSocket = sock;
        mSourceReadBufferSize = sock->readBufferSize();
        sock->setReadBufferSize(2 * mBufferSize);
    }
    if (mToSupportsSignals) {
        connect(mTo, &QIODevice::bytesWritten, this, [this](qint64) {
            mLogger->debug(QStringLiteral(">> DataStream write"));
            mReadyWrite = true;
            scheduleRead(hopMsec);
        });
    }
    scheduleRead(hopMsec);
}

DataStream::~DataStream()
{
    mLogger->debug(QStringLiteral("~DataStream"));
    mLogger.reset();
    // The socket may already be gone when the stream dies with its request.
    if (mSourceSocket)
        mSourceSocket->setReadBufferSize(mSourceReadBufferSize);
}

void DataStream::scheduleRead(int msec)
{
    QTimer::singleShot(msec, this, &DataStream::readNext);
}

void DataStream::scheduleWrite()
{
    QTimer::singleShot(hopMsec, this, &DataStream::writeNext);
}

// A socket queues whatever it is given; taking a new chunk only while less than one chunk waits
// there keeps memory bounded however slowly the peer reads.
bool DataStream::targetBacklogged() const
{
    return mToSupportsSignals && (!mReadyWrite || mTo->bytesToWrite() >= mBufferSize);
}

void DataStream::readNext()
{
    mLogger->debug(QStringLiteral("read: readNext: %1").arg(mBuffer.size()));
    if (!mBuffer.isEmpty()) {
        mLogger->debug(QStringLiteral("read: ignoring read until buffer was written"));
        return;
    }
    if (targetBacklogged()) {
        mLogger->debug(QStringLiteral("read: won't read until write is ready!"));
        return;
    }
    if (!mBodyPartial.isEmpty()) {
        mBuffer = mBodyPartial;
        alreadyRead += mBuffer.size();
        mLogger->debug(QStringLiteral("read: prebody size: %1").arg(mBuffer.size()));
        mBodyPartial.clear();
        mLogger->debug(QStringLiteral("read: queueing writeNext after prebody read"));
        scheduleWrite();
        return;
    }
    if (mFrom->bytesAvailable() <= 0) {
        mLogger->debug(QStringLiteral("read: no bytes available and not ready read"));
        // One poll at a time, however many notifications found the source empty.
        if (!mPollPending) {
            mPollPending = true;
            QTimer::singleShot(pollMsec, this, [this]() {
                mPollPending = false;
                readNext();
            });
        }
        return;
    }
    const qint64 n = std::min(mBufferSize, mFileLength - alreadyRead);
    if (n > 0) {
        // Reads into the buffer's own storage: no allocation while nobody else shares it.
        mBuffer.resize(n);
        const qint64 got = mFrom->read(mBuffer.data(), n);
        mBuffer.resize(std::max<qint64>(got, 0));
    }
    mLogger->debug(QStringLiteral("read: mPos is now %1").arg(mBuffer.size()));
    alreadyRead += mBuffer.size();
    mLogger->debug(QStringLiteral("read: alreadyRead = %1").arg(alreadyRead));
    if (mBuffer.isEmpty()) {
        mLogger->debug(QStringLiteral("read: cannot read anything"));
        deleteLater();
        return;
    }
    mLogger->debug(QStringLiteral("read: queueing writeNext"));
    scheduleWrite();
}

void DataStream::writeNext()
{
    mLogger->debug(QStringLiteral("write: writeNext: %1").arg(mBuffer.size()));
    if (mBuffer.isEmpty()) {
        mLogger->debug(QStringLiteral("write: nothing to write"));
        scheduleRead(hopMsec);
        return;
    }
    if (!mTo->isOpen() || !mTo->isWritable()) {
        mLogger->debug(QStringLiteral("write: file error: open? %1 - writable? %2")
                               .arg(flag(mTo->isOpen()), flag(mTo->isWritable())));
        deleteLater();
        return;
    }
    if (mToSupportsSignals && !mReadyWrite) {
        mLogger->debug(QStringLiteral("write: !mReadyWrite"));
        return;
    }
    if (mToSupportsSignals)
        mReadyWrite = false;
    const qint64 written = mTo->write(mBuffer);
    mLogger->debug(QStringLiteral("write: wrote to buffer %1 bytes").arg(written));
    mLogger->debug(QStringLiteral("write: %1 / %2 bytes done (%3 bytes left until DataStream done)")
                           .arg(QString::number(alreadyRead), QString::number(mFileLength),
                                QString::number(mFileLength - alreadyRead)));
    if (written < mBuffer.size()) {
        mLogger->warning(QStringLiteral("write: cannot write all bytes: %1 / %2 bytes")
                                 .arg(QString::number(mBuffer.size()), QString::number(written)));
        deleteLater();
        return;
    }
    mLogger->debug(
            QStringLiteral("write: mPos is now %1 and was set to zero now!!").arg(mBuffer.size()));
    // A socket queues the chunk without copying it, so its block stays shared until sent. Two
    // blocks take turns: the one written before this chunk has gone out by now and is reused.
    if (!mBuffer.isDetached())
        std::swap(mBuffer, mSpare);
    mBuffer.resize(0);
    if (alreadyRead == mFileLength) {
        mLogger->debug(QStringLiteral("write: DONE!"));
        Q_EMIT signalDone();
        deleteLater();
        return;
    }
    if (mToSupportsSignals)
        mLogger->debug(QStringLiteral("write: waiting for bytes written to be triggered..."));
    mLogger->debug(QStringLiteral("write: queueing writeNext again"));
    scheduleWrite();
}

} // namespace vesk
