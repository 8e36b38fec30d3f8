// SPDX-License-Identifier: MIT
#ifndef VESK_INTERNAL_CHUNKEDBODY_H
#define VESK_INTERNAL_CHUNKEDBODY_H

#include <QByteArray>
#include <QIODevice>
#include <QPointer>

#include <http_parser.h>

class QTcpSocket;

namespace vesk {
class Logger;
} // namespace vesk

namespace vesk::internal {

/**
 * The decoded body of a chunked request, read from the socket as a sequential device: a
 * request's stream from the client reads this instead of the raw socket. It continues the
 * request's parser where the head left it, so chunk framing, extensions and trailers never
 * reach the stream. At the last chunk it emits readChannelFinished(); bad framing closes it with
 * an error. Bytes the client sent after the body (a pipelined request) are kept for the request
 * that follows. Created by HttpRequest as its child.
 */
class ChunkedBody : public QIODevice
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ChunkedBody)

public:
    /**
     * Decodes up to @a chunkSize bytes ahead of the reader. @a lineEndDue is how many bytes of
     * the CRLF after the last chunk's data the parser's last read did not hold, @a badLineEnd
     * whether what it held was no CRLF.
     */
    ChunkedBody(QTcpSocket* socket, const http_parser& parser, bool complete,
                const QByteArray& start, int lineEndDue, bool badLineEnd, qint64 chunkSize,
                Logger* logger, QObject* parent);
    ~ChunkedBody() override;

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;
    /** Whether the last chunk was parsed; bytes after it are in leftover(). */
    bool isComplete() const { return mComplete; }
    bool failed() const { return mFailed; }
    /** Whether it failed on a chunk line (size and extensions) above maxLineBytes. */
    bool lineTooLong() const { return mLineTooLong; }
    QByteArray takeLeftover();

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    static int on_body(http_parser* parser, const char* at, size_t length);
    static int on_chunk_header(http_parser* parser);
    static int on_message_complete(http_parser* parser);

    void decode();
    bool parse(const QByteArray& chunk);
    void restoreReadBuffer();

    qint64 mChunkSize;
    QPointer<QTcpSocket> mSocket;
    http_parser mParser;
    http_parser_settings mSettings;
    Logger* mLogger;
    QByteArray mDecoded;
    QByteArray mLeftover;
    bool mComplete;
    bool mFailed;
    qint64 mReadBufferSize;
    const char* mReadEnd;
    int mLineEndDue;
    bool mBadLineEnd;
    // The framing since the last chunk's data: its CRLF and the next chunk line, bounded.
    qint64 mLineBytes;
    qint64 mSegmentData;
    bool mAtChunkHeader;
    bool mTrailing;
    bool mLineTooLong;
};

/**
 * The longest chunk line (size, extensions and the CRLF before it) a chunked body may have:
 * http-parser bounds neither. Longer is refused as too large, as other servers do.
 */
constexpr qint64 maxChunkLineBytes = 8 * 1024;

/**
 * Checks the CRLF after a chunk's data, which http-parser as Debian builds it does not: @a end
 * is where the data ended, @a readEnd the end of the bytes at hand. Sets @a due to the bytes of
 * the CRLF still to come in the next read, and @a bad when one was wrong.
 */
void checkLineEnd(const char* end, const char* readEnd, int* due, bool* bad);

} // namespace vesk::internal

#endif // VESK_INTERNAL_CHUNKEDBODY_H
