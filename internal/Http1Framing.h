// SPDX-License-Identifier: MIT
#ifndef VESK_INTERNAL_HTTP1FRAMING_H
#define VESK_INTERNAL_HTTP1FRAMING_H

#include <QByteArray>
#include <QByteArrayView>

#include <http_parser.h>

class QTcpSocket;

namespace vesk {
struct ServerSettings;
} // namespace vesk

namespace vesk::internal {

struct ExchangeState;

/**
 * HTTP/1.x framing of one connection: http-parser and its callbacks, the limits on head and
 * target, the pieces of an element cut by the end of a read, and the hand-over at the end of a
 * head or of a message. It parses one message at a time into the exchange given to begin(),
 * and pauses at that message's end (or at its head with ServerSettings::handOverAtHead): what
 * follows is the next exchange's, or the start of this one's body.
 */
class Http1Framing
{
public:
    explicit Http1Framing(const ServerSettings* settings);

    /** Starts a new message, parsed into @a exchange. */
    void begin(ExchangeState* exchange);
    /** Same settings for a connection whose server changed none; kept by pointer. */
    void setSettings(const ServerSettings* settings) { mSettings = settings; }

    /** The result of one parse(). */
    struct Result
    {
        /** Bytes taken. */
        size_t parsed;
        /** Paused at the end of the message, or of a head handed over early. */
        bool paused;
        /** A parser error or a refused limit; refusal() tells the status. */
        bool failed;
        /** A chunk line above internal::maxChunkLineBytes before the body's first data. */
        bool chunkLineTooLong;
    };
    /** Parses @a chunk, one read's bytes. */
    Result parse(const QByteArray& chunk);

    /** What one read() came to. */
    struct Read
    {
        enum Outcome {
            More, ///< the message is not complete yet: read() again on the next bytes
            Refused, ///< a parser error or a refused limit, logged: answer status and end
            Message, ///< complete (or its head, handed over early); the transaction is open
        };
        Outcome outcome;
        int status;
    };
    /**
     * Reads what @a carry (bytes read beyond the message before) and @a socket hold into the
     * exchange, within a transaction of the socket; @a earlierHead collects the head read so
     * far outside the transaction, for an upgrade. What follows the message goes to @a carry.
     */
    Read read(QTcpSocket* socket, QByteArray& carry, QByteArray& earlierHead);

    /** The status a failed parse() answers with (400, 413, 414, 431, 501, 505). */
    int refusal() const;
    /** Whether the failure was a limit, not a parser error: the log names which. */
    int limitStatus() const { return mRejectStatus; }
    http_errno error() const { return HTTP_PARSER_ERRNO(&mParser); }
    /** The parser, as it stands; a chunked body's decoder continues from a copy. */
    const http_parser& parser() const { return mParser; }
    bool shouldKeepAlive() const { return http_should_keep_alive(&mParser) != 0; }

private:
    enum class Element { None, Url, HeaderField, HeaderValue };

    static const http_parser_settings& callbacks();
    static int on_message_begin(http_parser* parser);
    static int on_url(http_parser* parser, const char* at, size_t length);
    static int on_status(http_parser* parser, const char* at, size_t length);
    static int on_header_field(http_parser* parser, const char* at, size_t length);
    static int on_header_value(http_parser* parser, const char* at, size_t length);
    static int on_headers_complete(http_parser* parser);
    static int on_body(http_parser* parser, const char* at, size_t length);
    static int on_message_complete(http_parser* parser);
    static int on_chunk_header(http_parser* parser);
    static int on_chunk_complete(http_parser* parser);
    static Http1Framing* self(http_parser* parser)
    {
        return static_cast<Http1Framing*>(parser->data);
    }

    bool collectPiece(Element element, const char* at, size_t length, QByteArrayView* whole);
    bool headTooLarge(const char* pieceEnd);
    void takeRest(const QByteArray& rest, QByteArray& carry);

    const ServerSettings* mSettings;
    ExchangeState* mExchange;
    http_parser mParser;
    // An element cut by the end of a read is collected here until its last piece arrives.
    const char* mChunkStart;
    const char* mChunkEnd;
    Element mPendingElement;
    QByteArray mPendingPiece;
    QByteArray mJoinedPiece;
    qint64 mHeadBytesBefore;
    qint64 mChunkLineBytes;
    int mRejectStatus;
};

} // namespace vesk::internal

#endif // VESK_INTERNAL_HTTP1FRAMING_H
