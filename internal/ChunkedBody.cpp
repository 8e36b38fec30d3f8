// SPDX-License-Identifier: MIT
#include "internal/ChunkedBody.h"

#include <vesk/Logger.h>

#include "internal/Trace.h"

#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <utility>

namespace vesk::internal {

namespace {

    // The smallest piece of the socket decoded at once.
    constexpr qint64 minChunkSize = 64 * 1024;

} // namespace

ChunkedBody::ChunkedBody(QTcpSocket* socket, const http_parser& parser, bool complete,
                         const QByteArray& start, qint64 chunkSize, Logger* logger, QObject* parent)
    : QIODevice(parent),
      mChunkSize(std::max(chunkSize, minChunkSize)),
      mSocket(socket),
      mParser(parser),
      mLogger(logger),
      mComplete(complete),
      mFailed(false),
      mReadBufferSize(-1),
      mReadEnd(nullptr),
      mLineEndDue(0),
      mBadLineEnd(false)
{
    mParser.data = this;
    // A request handed over at its head left its parser paused there.
    http_parser_pause(&mParser, 0);
    http_parser_settings_init(&mSettings);
    mSettings.on_body = &ChunkedBody::on_body;
    mSettings.on_message_complete = &ChunkedBody::on_message_complete;
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    if (!mComplete && !start.isEmpty() && !parse(start))
        return;
    if (mComplete) {
        // The whole body came with the head: end once the reader had the chance to connect.
        QTimer::singleShot(0, this, [this]() { Q_EMIT readChannelFinished(); });
        return;
    }
    // Bounded while the body streams, so that TCP flow control holds a fast client back.
    mReadBufferSize = socket->readBufferSize();
    socket->setReadBufferSize(2 * mChunkSize);
    connect(socket, &QTcpSocket::readyRead, this, &ChunkedBody::decode);
    connect(socket, &QTcpSocket::disconnected, this, [this]() {
        // The body can no longer end: the reader sees a closed device, not a finished one.
        if (!mComplete)
            close();
    });
}

ChunkedBody::~ChunkedBody()
{
    restoreReadBuffer();
}

void ChunkedBody::restoreReadBuffer()
{
    if (mSocket && mReadBufferSize >= 0)
        mSocket->setReadBufferSize(mReadBufferSize);
    mReadBufferSize = -1;
}

qint64 ChunkedBody::bytesAvailable() const
{
    return mDecoded.size() + QIODevice::bytesAvailable();
}

QByteArray ChunkedBody::takeLeftover()
{
    return std::exchange(mLeftover, QByteArray());
}

qint64 ChunkedBody::readData(char* data, qint64 maxSize)
{
    if (mDecoded.isEmpty())
        decode();
    const qint64 n = std::min<qint64>(maxSize, mDecoded.size());
    std::memcpy(data, mDecoded.constData(), size_t(n));
    mDecoded.remove(0, n);
    // The socket announces nothing new while its bounded buffer is full: refill from it now.
    if (mDecoded.size() < mChunkSize)
        QTimer::singleShot(0, this, &ChunkedBody::decode);
    return n;
}

// Decodes what the socket holds, but never more than one read chunk ahead of the reader: the
// socket's bounded buffer then holds a fast sender back.
void ChunkedBody::decode()
{
    if (mComplete || mFailed || !mSocket || mDecoded.size() >= mChunkSize)
        return;
    const qint64 before = mDecoded.size();
    while (!mComplete && mSocket->bytesAvailable() > 0 && mDecoded.size() < mChunkSize) {
        if (!parse(mSocket->read(mChunkSize)))
            return;
    }
    if (mComplete)
        restoreReadBuffer();
    if (mDecoded.size() > before)
        Q_EMIT readyRead();
    if (mComplete)
        Q_EMIT readChannelFinished();
}

// http-parser as Debian builds it takes any two bytes after a chunk's data for its CRLF; the
// two bytes are checked here, in this read or, for what it does not hold, at the next one.
// Runs one read through the parser; false once the framing is bad (the device is closed then).
bool ChunkedBody::parse(const QByteArray& chunk)
{
    mReadEnd = chunk.constData() + chunk.size();
    // The line end due after the last chunk's data, where the previous read ended first.
    qsizetype at = 0;
    for (; mLineEndDue > 0 && at < chunk.size(); ++at, --mLineEndDue)
        mBadLineEnd |= chunk.at(at) != (mLineEndDue == 2 ? '\r' : '\n');
    const size_t size =
            http_parser_execute(&mParser, &mSettings, chunk.constData(), size_t(chunk.size()));
    mReadEnd = nullptr;
    if (mComplete) {
        mLeftover = chunk.mid(qsizetype(size));
        return true;
    }
    if (size == size_t(chunk.size()) && HTTP_PARSER_ERRNO(&mParser) == HPE_OK && !mBadLineEnd)
        return true;
    mFailed = true;
    VESK_ERROR(mLogger,
               QStringLiteral("bad chunked body: %1")
                       .arg(mBadLineEnd ? QStringLiteral("no CRLF after chunk data")
                                        : QString::fromUtf8(
                                                http_errno_name(HTTP_PARSER_ERRNO(&mParser)))));
    close();
    return false;
}

int ChunkedBody::on_body(http_parser* parser, const char* at, size_t length)
{
    auto* body = static_cast<ChunkedBody*>(parser->data);
    body->mDecoded.append(at, qsizetype(length));
    if (parser->content_length == 0) {
        const char* end = at + length;
        body->mLineEndDue = 2;
        for (; body->mLineEndDue > 0 && end < body->mReadEnd; ++end, --body->mLineEndDue)
            body->mBadLineEnd |= *end != (body->mLineEndDue == 2 ? '\r' : '\n');
        if (body->mBadLineEnd)
            return 1;
    }
    return 0;
}

int ChunkedBody::on_message_complete(http_parser* parser)
{
    static_cast<ChunkedBody*>(parser->data)->mComplete = true;
    http_parser_pause(parser, 1);
    return 0;
}

} // namespace vesk::internal
