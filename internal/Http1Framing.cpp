// SPDX-License-Identifier: MIT
#include "internal/Http1Framing.h"

#include <vesk/HttpRequest.h>
#include <vesk/Logger.h>

#include "internal/ChunkedBody.h"
#include "internal/Exchange.h"
#include "internal/HeadChecks.h"
#include "internal/Status.h"
#include "internal/Trace.h"

#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>

namespace vesk::internal {

namespace {

    // The largest piece of the socket handed to the parser at once.
    constexpr qint64 readChunkSize = 10000;

    // Request text reaches the log unquoted: escaped, a client can neither forge log lines nor
    // send escape sequences to a terminal.
    QString logSafe(const QString& text)
    {
        return Logger::escape(text);
    }

    bool hasHeader(const ExchangeState* exchange, const QString& name)
    {
        bool found = false;
        exchange->findRequestHeader(name, &found);
        return found;
    }

} // namespace

Http1Framing::Http1Framing(const ServerSettings* settings)
    : mSettings(settings),
      mExchange(nullptr),
      mChunkStart(nullptr),
      mChunkEnd(nullptr),
      mPendingElement(Element::None),
      mHeadBytesBefore(0),
      mChunkLineBytes(0),
      mRejectStatus(0)
{
    http_parser_init(&mParser, HTTP_REQUEST);
    mParser.data = this;
}

void Http1Framing::begin(ExchangeState* exchange)
{
    mExchange = exchange;
    http_parser_init(&mParser, HTTP_REQUEST);
    mParser.data = this;
    mPendingElement = Element::None;
    mPendingPiece.clear();
    mHeadBytesBefore = 0;
    mChunkLineBytes = 0;
    mRejectStatus = 0;
}

Http1Framing::Result Http1Framing::parse(const QByteArray& chunk)
{
    const size_t dataSize = size_t(chunk.size());
    mChunkStart = chunk.constData();
    mChunkEnd = chunk.constData() + chunk.size();
    const bool inHead = !mExchange->headComplete;
    const size_t size = http_parser_execute(&mParser, &callbacks(), chunk.constData(), dataSize);
    mChunkEnd = nullptr;
    // on_message_complete pauses the parser, so that bytes after the first message stay
    // unparsed; that pause is the normal end of reception, not an error.
    const bool paused = HTTP_PARSER_ERRNO(&mParser) == HPE_PAUSED;
    if (size < dataSize && !paused)
        return Result{ size, false, true, false };
    if (inHead && !mExchange->headComplete)
        mHeadBytesBefore += qint64(size);
    // Before its first data a chunked body is one chunk line, which nothing else bounds;
    // the trailer fields after its last chunk the parser bounds itself.
    if (!inHead && !mExchange->data.mDone
        && (mParser.flags & (F_CHUNKED | F_TRAILING)) == F_CHUNKED) {
        mChunkLineBytes += qint64(size);
        if (mChunkLineBytes > internal::maxChunkLineBytes)
            return Result{ size, paused, false, true };
    }
    return Result{ size, paused, false, false };
}

// One notification's bytes: the carry first, then what the socket holds, until the message (or
// the head handed over early) is complete. Inside a transaction of the socket, committed unless
// the message is complete: an upgrade rolls it back to hand the whole head over.
Http1Framing::Read Http1Framing::read(QTcpSocket* cli, QByteArray& carry, QByteArray& earlierHead)
{
    HttpRequest* req = mExchange->q;
    cli->startTransaction();
    // What this notification read; kept only once it is committed (see below), since a
    // rollback restores it anyway.
    QByteArray readNow;
    while ((!carry.isEmpty() || cli->bytesAvailable() != 0) && !mExchange->data.mDone) {
        VESK_DEBUG(req, QStringLiteral("slotReadyRead: bytes available"));
        const bool carried = !carry.isEmpty();
        // Only what is there: a read of the whole chunk size allocates that much each time, and
        // glibc's malloc then merges its small free blocks on every request.
        const QByteArray chunk = carried
                ? std::exchange(carry, QByteArray())
                : cli->read(std::min(cli->bytesAvailable(), readChunkSize));
        // Bytes the request before read beyond its message are outside the transaction: an
        // upgrade puts them back by hand.
        if (carried)
            earlierHead += chunk;
        const Result result = parse(chunk);
        if (result.failed) {
            cli->commitTransaction();
            // A limit that refused the head is no parser fault: it says which limit it was.
            if (limitStatus()) {
                VESK_WARNING(
                        req,
                        QStringLiteral("request refused (%1): %2")
                                .arg(QString::number(limitStatus()), limitRefusal(limitStatus())));
            } else {
                VESK_ERROR(req,
                           QStringLiteral("http parser error: %1")
                                   .arg(QString::fromUtf8(http_errno_name(error()))));
            }
            return Read{ Read::Refused, refusal() };
        }
        if (result.chunkLineTooLong) {
            cli->commitTransaction();
            VESK_WARNING(req,
                         QStringLiteral("request refused (413): chunk line above %1 bytes")
                                 .arg(maxChunkLineBytes));
            return Read{ Read::Refused, 413 };
        }
        if (result.paused && result.parsed < size_t(chunk.size()))
            takeRest(chunk.mid(qsizetype(result.parsed)), carry);
        if (!mExchange->data.mDone && !carried)
            readNow += chunk;
    }

    if (!mExchange->data.mDone) {
        VESK_DEBUG(req, QStringLiteral("slotReadyRead: commit transaction"));
        cli->commitTransaction();
        // Committed bytes cannot be rolled back later, yet an upgrade must hand the whole head
        // to the WebSocket server. The parser limits the head to HTTP_MAX_HEADER_SIZE.
        earlierHead += readNow;
        return Read{ Read::More, 0 };
    }
    return Read{ Read::Message, 0 };
}

// What the parser left unread when it paused: beyond the message it is the next request's;
// after a head handed over early it is the start of this request's body.
void Http1Framing::takeRest(const QByteArray& rest, QByteArray& carry)
{
    ExchangeState* ex = mExchange;
    if (ex->badChunkLineEnd)
        return; // the framing is lost: nothing after it is a request
    if (!ex->atHead) {
        carry = rest;
    } else if (ex->chunked) {
        ex->chunkedStart = rest;
    } else {
        // Paused at the end of the head, the parser has not consumed the head's last LF.
        const QByteArray bytes = rest.startsWith('\n') ? rest.mid(1) : rest;
        const qsizetype body =
                qsizetype(qMin<quint64>(quint64(bytes.size()), mParser.content_length));
        ex->data.mBodyPartial = bytes.left(body);
        carry = bytes.mid(body);
    }
}

int Http1Framing::refusal() const
{
    const http_errno err = error();
    int status = mRejectStatus ? mRejectStatus : statusForParserError(err);
    if (err == HPE_INVALID_METHOD && mSettings->notImplementedStatus)
        status = 501;
    return status;
}

// The head so far: what earlier reads held of it, and this read up to the piece's end.
bool Http1Framing::headTooLarge(const char* pieceEnd)
{
    if (mSettings->maxHeadBytes <= 0
        || mHeadBytesBefore + (pieceEnd - mChunkStart) <= mSettings->maxHeadBytes)
        return false;
    mRejectStatus = 431;
    return true;
}

// The parser hands an element over in several pieces when a read ends inside it. A piece that
// ends before the end of the parsed buffer is the element's last one; a piece that reaches the
// end may continue in the next read, so it is kept until then.
// @a whole points into the chunk being parsed, or into mJoinedPiece: valid until the next piece.
bool Http1Framing::collectPiece(Element element, const char* at, size_t length,
                                QByteArrayView* whole)
{
    if (mPendingElement != element)
        mPendingPiece.clear();
    if (at + length < mChunkEnd) {
        if (mPendingPiece.isEmpty()) {
            *whole = QByteArrayView(at, qsizetype(length));
        } else {
            mPendingPiece.append(at, qsizetype(length));
            mJoinedPiece = std::exchange(mPendingPiece, QByteArray());
            *whole = mJoinedPiece;
        }
        mPendingElement = Element::None;
        return true;
    }
    mPendingElement = element;
    mPendingPiece.append(at, qsizetype(length));
    return false;
}

int Http1Framing::on_message_begin(http_parser* parser)
{
    VESK_DEBUG(self(parser)->mExchange->q, QStringLiteral("on_message_begin"));
    return 0;
}

int Http1Framing::on_status(http_parser* parser, const char*, size_t)
{
    VESK_DEBUG(self(parser)->mExchange->q, QStringLiteral("on_status"));
    return 0;
}

int Http1Framing::on_headers_complete(http_parser* parser)
{
    VESK_DEBUG(self(parser)->mExchange->q, QStringLiteral("on_headers_complete"));
    Http1Framing* f = self(parser);
    ExchangeState* ex = f->mExchange;
    ex->headComplete = true;
    ex->method = http_method(parser->method);
    ex->httpMajor = parser->http_major;
    ex->httpMinor = parser->http_minor;
    ex->chunked = (parser->flags & F_CHUNKED) != 0;
    const ServerSettings& limits = *f->mSettings;
    // Here 1 would mean "no body": refusals return -1. Any 1.x is served as 1.1; a request line
    // without a version (0.9) and other majors are refused.
    if (parser->http_major != 1) {
        f->mRejectStatus = 505;
        return -1;
    }
    if (limits.requireHost && parser->http_minor >= 1) {
        bool found = false;
        const QString host = ex->findRequestHeader(QStringLiteral("Host"), &found);
        if (!found || !internal::isHostValue(host)) {
            VESK_ERROR(ex->q,
                       found ? QStringLiteral("invalid Host: %1").arg(logSafe(host))
                             : QStringLiteral("no Host"));
            f->mRejectStatus = 400;
            return -1;
        }
    }
    // Refused before any body byte is taken, and before a 100 Continue could go out.
    const bool hasLength = (parser->flags & F_CONTENTLENGTH) != 0;
    if (limits.maxBodyBytes >= 0 && hasLength
        && parser->content_length > quint64(limits.maxBodyBytes)) {
        f->mRejectStatus = 413;
        return -1;
    }
    const bool hasBody =
            (parser->flags & F_CHUNKED) != 0 || (hasLength && parser->content_length > 0);
    if (limits.handOverAtHead && hasBody && !(parser->flags & F_UPGRADE)) {
        // The rest of the read stays unparsed (takeRest()); the request goes to the
        // application now.
        ex->atHead = true;
        ex->data.mDone = true;
        http_parser_pause(parser, 1);
    }
    return 0;
}

int Http1Framing::on_body(http_parser* parser, const char* at, size_t length)
{
    VESK_DEBUG(self(parser)->mExchange->q, QStringLiteral("on_body"));
    Http1Framing* f = self(parser);
    ExchangeState* ex = f->mExchange;
    // Chunked bodies arrive as one piece per chunk; keep them all.
    ex->data.mBodyPartial.append(at, qsizetype(length));
    ex->data.mDone = true;
    if ((parser->flags & F_CHUNKED) != 0 && parser->content_length == 0) {
        internal::checkLineEnd(at + length, f->mChunkEnd, &ex->chunkLineEndDue,
                               &ex->badChunkLineEnd);
        // The body's stream fails on it, after the data before; nothing after it is parsed.
        if (ex->badChunkLineEnd)
            http_parser_pause(parser, 1);
    }
    return 0;
}

int Http1Framing::on_message_complete(http_parser* parser)
{
    VESK_DEBUG(self(parser)->mExchange->q, QStringLiteral("on_message_complete"));
    ExchangeState* ex = self(parser)->mExchange;
    ex->data.mDone = true;
    ex->messageComplete = true;
    // This exchange parses one message: what follows it belongs to the next exchange, which a new
    // exchange parses with keep-alive, and stays unparsed without.
    http_parser_pause(parser, 1);
    return 0;
}

int Http1Framing::on_chunk_header(http_parser* parser)
{
    VESK_DEBUG(self(parser)->mExchange->q, QStringLiteral("on_chunk_header"));
    return 0;
}

int Http1Framing::on_chunk_complete(http_parser* parser)
{
    VESK_DEBUG(self(parser)->mExchange->q, QStringLiteral("on_chunk_complete"));
    return 0;
}

// --- Target and headers ---

int Http1Framing::on_url(http_parser* parser, const char* at, size_t length)
{
    Http1Framing* f = self(parser);
    ExchangeState* ex = f->mExchange;
    HttpRequestData* reqData = &ex->data;
    ex->method = http_method(parser->method);
    const qint64 maxTarget = f->mSettings->maxTargetLength;
    if (maxTarget > 0 && f->mPendingPiece.size() + qint64(length) > maxTarget) {
        f->mRejectStatus = 414;
        return 1;
    }
    if (f->headTooLarge(at + length))
        return 1;
    // A proxy's method: this server tunnels nothing.
    if (parser->method == HTTP_CONNECT && f->mSettings->errorStatuses
        && f->mSettings->notImplementedStatus) {
        f->mRejectStatus = 501;
        return 1;
    }
    QByteArrayView target;
    if (!f->collectPiece(Element::Url, at, length, &target))
        return 0;
    HttpRequest* log = ex->q;
    VESK_DEBUG(log, QStringLiteral("on_url '%1'").arg(logSafe(QString::fromUtf8(target))));

    http_parser_url parserUrl;
    http_parser_url_init(&parserUrl);
    if (http_parser_parse_url(target.constData(), size_t(target.size()), 0, &parserUrl) != 0) {
        VESK_DEBUG(log,
                   QStringLiteral("could not determine url! %1")
                           .arg(logSafe(QString::fromUtf8(target))));
        return 1;
    }
    const auto field = [&](http_parser_url_fields f) -> QString {
        if (!(parserUrl.field_set & (1 << f)))
            return QString();
        return QString::fromUtf8(target.constData() + parserUrl.field_data[f].off,
                                 parserUrl.field_data[f].len);
    };
    const auto has = [&](http_parser_url_fields f) { return parserUrl.field_set & (1 << f); };

    QUrl url;
    if (has(UF_SCHEMA))
        url.setScheme(field(UF_SCHEMA));
    if (has(UF_HOST))
        url.setHost(field(UF_HOST), QUrl::DecodedMode);
    if (has(UF_PORT)) {
        const QString portText = field(UF_PORT);
        bool k = false;
        const uint port = portText.toUInt(&k, 10);
        if (!k || port > 65535) {
            VESK_WARNING(log,
                         QStringLiteral("could not determine port! %1").arg(logSafe(portText)));
            return 1;
        }
        url.setPort(int(port));
    }
    if (has(UF_PATH))
        url.setPath(field(UF_PATH), QUrl::DecodedMode);
    if (has(UF_QUERY)) {
        const QUrlQuery q(field(UF_QUERY));
        url.setQuery(q);
        reqData->mQuery = q;
    }
    if (has(UF_USERINFO))
        url.setUserInfo(field(UF_USERINFO), QUrl::TolerantMode);
    // A target has no fragment; one that came anyway stays visible, so that the application
    // can refuse it rather than act on the path before it.
    if (has(UF_FRAGMENT))
        url.setFragment(field(UF_FRAGMENT), QUrl::DecodedMode);

    VESK_DEBUG(log,
               QStringLiteral("final url = %1").arg(logSafe(url.toString(QUrl::PrettyDecoded))));
    reqData->mUrl = url;
    return 0;
}

int Http1Framing::on_header_field(http_parser* parser, const char* at, size_t length)
{
    Http1Framing* f = self(parser);
    ExchangeState* ex = f->mExchange;
    HttpRequestData* reqData = &ex->data;
    if (f->headTooLarge(at + length))
        return 1;
    QByteArrayView name;
    if (!f->collectPiece(Element::HeaderField, at, length, &name))
        return 0;
    VESK_DEBUG(self(parser)->mExchange->q, QStringLiteral("on_header_field"));
    // Trailer fields of a chunked body come through the same callbacks; they are not part
    // of the head and must not change what the head said.
    if (ex->headComplete)
        return 0;
    // A name the parser let through with a space in it (before the colon, or a first line that
    // starts with whitespace) is what it took for a header of its own, framing included.
    if (!internal::isFieldName(name)) {
        VESK_ERROR(
                ex->q,
                QStringLiteral("invalid header name: '%1'").arg(logSafe(QString::fromUtf8(name))));
        f->mRejectStatus = 400;
        return 1;
    }
    reqData->mCurrentHeaderField = QString::fromUtf8(name);
    return 0;
}

int Http1Framing::on_header_value(http_parser* parser, const char* at, size_t length)
{
    Http1Framing* f = self(parser);
    ExchangeState* ex = f->mExchange;
    HttpRequestData* reqData = &ex->data;
    if (f->headTooLarge(at + length))
        return 1;
    QByteArrayView valueBytes;
    if (!f->collectPiece(Element::HeaderValue, at, length, &valueBytes))
        return 0;
    HttpRequest* log = ex->q;
    VESK_DEBUG(log, QStringLiteral("on_header_value"));
    if (ex->headComplete) {
        VESK_DEBUG(log, QStringLiteral("ignored trailer field"));
        return 0;
    }
    const QString value = QString::fromUtf8(valueBytes);
    const QString& name = reqData->mCurrentHeaderField;
    // Which of two hosts the request is for is anybody's guess.
    if (name.compare(QLatin1String("Host"), Qt::CaseInsensitive) == 0 && hasHeader(ex, name)) {
        VESK_ERROR(log, QStringLiteral("two Host headers"));
        f->mRejectStatus = 400;
        return 1;
    }
    reqData->mHeaders.insert(name, value);
    VESK_DEBUG(log,
               QStringLiteral("added header: %1 = %2")
                       .arg(logSafe(name),
                            ex->isRedacted(name) ? QStringLiteral("<redacted>") : logSafe(value)));
    reqData->mCurrentHeaderField = QString();
    return 0;
}

const http_parser_settings& Http1Framing::callbacks()
{
    static const http_parser_settings settings = []() {
        http_parser_settings s;
        http_parser_settings_init(&s);
        s.on_message_begin = &Http1Framing::on_message_begin;
        s.on_url = &Http1Framing::on_url;
        s.on_status = &Http1Framing::on_status;
        s.on_header_field = &Http1Framing::on_header_field;
        s.on_header_value = &Http1Framing::on_header_value;
        s.on_headers_complete = &Http1Framing::on_headers_complete;
        s.on_body = &Http1Framing::on_body;
        s.on_message_complete = &Http1Framing::on_message_complete;
        s.on_chunk_header = &Http1Framing::on_chunk_header;
        s.on_chunk_complete = &Http1Framing::on_chunk_complete;
        return s;
    }();
    return settings;
}

} // namespace vesk::internal
