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
class tst_DataStream;

namespace vesk {

class HttpRequest;
class Logger;
class LoggerFactory;

/**
 * Copies a fixed number of bytes from one device to another without blocking the event loop,
 * one chunk per step, delivering a prebody first. Created only by HttpRequest's two stream
 * factories, as a child of the request. It emits signalDone() once every byte is delivered and
 * then deletes itself; on a failure it deletes itself without signalDone(). It never opens,
 * closes or deletes either device.
 */
class VESK_EXPORT DataStream : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DataStream)

public:
    ~DataStream() override;

Q_SIGNALS:
    /** Every byte was delivered; the stream has already requested its own deletion. */
    void signalDone();

private:
    // Only HttpRequest creates streams; the unit test also drives them between plain devices.
    friend class HttpRequest;
    friend class ::tst_DataStream;

    explicit DataStream(QIODevice* from, QIODevice* to, const QByteArray& bodyPartial,
                        qint64 fileLength, size_t bufferSize, LoggerFactory* loggerFactory,
                        QObject* parent);

    void readNext();
    void writeNext();
    void scheduleRead(int msec);
    void scheduleWrite();
    bool targetBacklogged() const;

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
    QPointer<QAbstractSocket> mSourceSocket;
    qint64 mSourceReadBufferSize;
};

} // namespace vesk

#endif // VESK_DATASTREAM_H
