// SPDX-License-Identifier: MIT
#include <vesk/DataStream.h>

#include "internal/StreamPump.h"

namespace vesk {

// Public face of a stream whose state lives in a StreamPump: the accessors read the pump's fields,
// and the rest set it up or fail it.
DataStream::DataStream(QIODevice* from, QIODevice* to, const QByteArray& bodyPartial,
                       qint64 fileLength, size_t bufferSize, LoggerFactory* loggerFactory,
                       QObject* parent)
    : QObject(parent),
      d(new internal::StreamPump(this, from, to, bodyPartial, fileLength, bufferSize,
                                 loggerFactory))
{ }

DataStream::~DataStream() = default;

qint64 DataStream::bytesDelivered() const
{
    return d->mDelivered;
}

qint64 DataStream::fileSize() const
{
    return d->mFileLength;
}

bool DataStream::isFinished() const
{
    return d->mFinished;
}

DataStream::Failure DataStream::failure() const
{
    return d->mFailure;
}

void DataStream::configure(qint64 maxLength, bool chunkedOut, int hopMsec)
{
    d->configure(maxLength, chunkedOut, hopMsec);
}

// Zero is also the hop HttpRequest asks for when its pacedStreams setting is on; otherwise it
// passes -1.
void DataStream::pace()
{
    d->mHopMsec = 0;
}

void DataStream::endWithRequest()
{
    // This failure value lets the handler in readBody() return early instead of refusing a request
    // already being destroyed.
    d->fail(Failure::RequestEnded, QStringLiteral("the request ended"));
}

} // namespace vesk
