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

void checkLineEnd(const char* end, const char* readEnd, int* due, bool* bad)
{
    *due = 2;
    for (; *due > 0 && end < readEnd; ++end, --*due)
        *bad |= *end != (*due == 2 ? '\r' : '\n');
}

ChunkedBody::ChunkedBody(QTcpSocket* socket, const http_parser& parser, bool complete,
                         const QByteArray& start, int lineEndDue, bool badLineEnd, qint64 chunkSize,
                         Logger* logger, QObject* parent)
    : QIODevice(parent),
      mChunkSize(std::max(chunkSize, minChunkSize)),
      mSocket(socket),
      mParser(parser),
      mLogger(logger),
      mComplete(complete),
      mFailed(false),
      mReadBufferSize(-1),
      mReadEnd(nullptr),
      mLineEndDue(lineEndDue),
      mBadLineEnd(badLineEnd),
      mLineBytes(0),
      mSegmentData(0),
      mAtChunkHeader(false),
      mTrailing(false),
      mLineTooLong(false)
{
    mParser.data = this;
    // A request handed over at its head left its parser paused there.
    http_parser_pause(&mParser, 0);
    http_parser_settings_init(&mSettings);
    mSettings.on_body = &ChunkedBody::on_body;
    mSettings.on_chunk_header = &ChunkedBody::on_chunk_header;
    mSettings.on_message_complete = &ChunkedBody::on_message_complete;
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    // The request's parser met the bad line end: what it decoded before is the prebody.
    if (!mComplete && (mBadLineEnd || !start.isEmpty()) && !parse(start))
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
    // Bytes the socket holds already announce themselves no more.
    if (socket->bytesAvailable() > 0)
        QTimer::singleShot(0, this, &ChunkedBody::decode);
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
    if (mFailed && mDecoded.isEmpty()) {
        QTimer::singleShot(0, this, [this]() { close(); });
        return n;
    }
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

// Runs one read through the parser; false once the framing is bad (the device is closed then).
// The parser pauses at each chunk line's end, so that the framing between two chunks' data is
// counted exactly.
bool ChunkedBody::parse(const QByteArray& chunk)
{
    const char* data = chunk.constData();
    const size_t size = size_t(chunk.size());
    mReadEnd = data + size;
    // The line end due after the last chunk's data, where the previous read ended first.
    for (size_t at = 0; mLineEndDue > 0 && at < size; ++at, --mLineEndDue)
        mBadLineEnd |= data[at] != (mLineEndDue == 2 ? '\r' : '\n');
    size_t parsed = 0;
    while (!mBadLineEnd && parsed < size) {
        mSegmentData = 0;
        const size_t n = http_parser_execute(&mParser, &mSettings, data + parsed, size - parsed);
        parsed += n;
        if (!mTrailing) {
            mLineBytes += qint64(n) - mSegmentData;
            if (mLineBytes > maxChunkLineBytes) {
                mLineTooLong = true;
                break;
            }
        }
        if (mComplete) {
            mReadEnd = nullptr;
            mLeftover = chunk.mid(qsizetype(parsed));
            return true;
        }
        if (!mAtChunkHeader)
            break;
        // After the last chunk come trailer fields, which the parser bounds itself.
        mAtChunkHeader = false;
        mLineBytes = 0;
        mTrailing = mParser.content_length == 0;
        http_parser_pause(&mParser, 0);
    }
    mReadEnd = nullptr;
    if (parsed == size && HTTP_PARSER_ERRNO(&mParser) == HPE_OK && !mBadLineEnd && !mLineTooLong)
        return true;
    mFailed = true;
    QString reason;
    if (mLineTooLong)
        reason = QStringLiteral("chunk line above %1 bytes").arg(maxChunkLineBytes);
    else if (mBadLineEnd)
        reason = QStringLiteral("no CRLF after chunk data");
    else
        reason = QString::fromUtf8(http_errno_name(HTTP_PARSER_ERRNO(&mParser)));
    VESK_ERROR(mLogger, QStringLiteral("bad chunked body: %1").arg(reason));
    // The data decoded before the fault is still the reader's.
    if (mDecoded.isEmpty())
        close();
    return false;
}

int ChunkedBody::on_body(http_parser* parser, const char* at, size_t length)
{
    auto* body = static_cast<ChunkedBody*>(parser->data);
    body->mDecoded.append(at, qsizetype(length));
    body->mSegmentData += qint64(length);
    if (parser->content_length == 0) {
        checkLineEnd(at + length, body->mReadEnd, &body->mLineEndDue, &body->mBadLineEnd);
        if (body->mBadLineEnd)
            return 1;
    }
    return 0;
}

int ChunkedBody::on_chunk_header(http_parser* parser)
{
    static_cast<ChunkedBody*>(parser->data)->mAtChunkHeader = true;
    http_parser_pause(parser, 1);
    return 0;
}

int ChunkedBody::on_message_complete(http_parser* parser)
{
    static_cast<ChunkedBody*>(parser->data)->mComplete = true;
    http_parser_pause(parser, 1);
    return 0;
}

} // namespace vesk::internal
