// SPDX-License-Identifier: MIT
#include <vesk/HttpRequest.h>

#include <vesk/AbstractServer.h>
#include <vesk/DataStream.h>
#include <vesk/Logger.h>

#include "internal/ChunkedBody.h"
#include "internal/GracefulClose.h"
#include "internal/HeadChecks.h"
#include "internal/HttpDate.h"
#include "internal/Limits.h"
#include "internal/Outgoing.h"
#include "internal/ReasonPhrase.h"
#include "internal/Trace.h"

#include <QBuffer>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMapIterator>
#include <QMetaMethod>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QTimerEvent>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

namespace vesk {

namespace {

    // The largest piece of the socket handed to the parser at once.
    constexpr qint64 readChunkSize = 10000;

    // Bodies up to this size are copied behind the response head and written with it.
    constexpr qsizetype smallBodySize = 16 * 1024;

    // Request text reaches the log unquoted: escaped, a client can neither forge log lines nor
    // send escape sequences to a terminal.
    QString logSafe(const QString& text)
    {
        return Logger::escape(text);
    }

    bool isCredentialHeader(const QString& name)
    {
        return name.compare(QLatin1String("Authorization"), Qt::CaseInsensitive) == 0
                || name.compare(QLatin1String("Proxy-Authorization"), Qt::CaseInsensitive) == 0
                || name.compare(QLatin1String("Cookie"), Qt::CaseInsensitive) == 0
                || name.compare(QLatin1String("Set-Cookie"), Qt::CaseInsensitive) == 0;
    }

    // Builds a response head in place. A head is a dozen small pieces; each goes through a plain
    // pointer into storage reserved once, where QByteArray::append() would check and re-derive
    // its storage for every one. The array holds exactly what was written once the writer ends.
    class HeadWriter
    {
    public:
        explicit HeadWriter(QByteArray& out) : mOut(out), mSize(out.size())
        {
            if (mOut.capacity() < mSize + 256)
                mOut.reserve(qMax<qsizetype>(512, 2 * mSize));
            mOut.resize(mOut.capacity());
            mData = mOut.data();
            mEnd = mOut.size();
        }
        ~HeadWriter() { mOut.resize(mSize); }
        HeadWriter(const HeadWriter&) = delete;
        HeadWriter& operator=(const HeadWriter&) = delete;

        qsizetype size() const { return mSize; }
        const char* at(qsizetype position) const { return mData + position; }

        void append(const char* bytes, qsizetype count)
        {
            std::memcpy(room(count), bytes, size_t(count));
            mSize += count;
        }
        void append(QLatin1String text) { append(text.data(), text.size()); }
        void append(const QByteArray& bytes) { append(bytes.constData(), bytes.size()); }
        void appendNumber(qint64 number)
        {
            char* to = room(24);
            mSize = std::to_chars(to, to + 24, number).ptr - mData;
        }

        // CR, LF or NUL inside a response header would end the line early and let the text
        // that follows pass as further headers or a second response. Appends @a text as UTF-8
        // with each of them made a space; the bytes of a multi-byte sequence are never any of
        // them.
        void appendSafe(QStringView text)
        {
            const char16_t* chars = text.utf16();
            const qsizetype size = text.size();
            char* to = room(size);
            qsizetype ascii = 0;
            for (; ascii < size && chars[ascii] < 0x80; ++ascii)
                to[ascii] = safe(char(chars[ascii]));
            mSize += ascii;
            if (ascii == size)
                return;
            const QByteArray rest = text.mid(ascii).toUtf8();
            to = room(rest.size());
            for (qsizetype i = 0; i < rest.size(); ++i)
                to[i] = safe(rest[i]);
            mSize += rest.size();
        }

    private:
        static char safe(char c) { return c == '\r' || c == '\n' || c == '\0' ? ' ' : c; }

        char* room(qsizetype count)
        {
            if (mSize + count > mEnd)
                grow(count);
            return mData + mSize;
        }
        void grow(qsizetype count)
        {
            mOut.resize(mSize);
            mOut.reserve(qMax(2 * mEnd, mSize + count));
            mOut.resize(mOut.capacity());
            mData = mOut.data();
            mEnd = mOut.size();
        }

        QByteArray& mOut;
        char* mData;
        qsizetype mSize;
        qsizetype mEnd;
    };

} // namespace

// A header the library sets on a response. It replaces an application header of the same name;
// an omitted one only removes that.
struct HttpRequest::OwnHeader
{
    enum class Kind { Text, Number, Omitted };
    QLatin1String name;
    Kind kind;
    QStringView text;
    qint64 number;
};

// --- Construction ---

HttpRequest::HttpRequest(QTcpSocket* cli, AbstractServer* parent)
    : QObject(parent),
      mCli(cli),
      mDone(false),
      mContentLength(0),
      alreadyRead(0),
      mLoggerFactory(parent->getLoggerFactory()),
      mLogger(nullptr),
      mChunkStart(nullptr),
      mChunkEnd(nullptr),
      mPendingElement(Element::None),
      mHeadComplete(false),
      mContinueSent(false),
      mMessageComplete(false),
      mBodyReceived(false),
      mBodyStreaming(false),
      mResponseDone(false),
      mSettings(parent->settings()),
      mPeerAddress(cli->peerAddress()),
      mPeerPort(cli->peerPort()),
      mAcceptedAtMsecs(QDateTime::currentMSecsSinceEpoch()),
      mKeepAlive(false),
      mExchangeEnded(false),
      mSkip(0),
      mRejectStatus(0),
      mGraceful(false),
      mResponseStarted(false),
      mAtHead(false),
      mHeadBytesBefore(0),
      mChunkLineEndDue(0),
      mBadChunkLineEnd(false),
      mChunkLineBytes(0),
      mClosing(false),
      mFollowUp(false),
      mAwaitingHead(false),
      mOutputWait(false),
      mOutputResumeAt(0)
{
    mAccepted.start();
    VESK_DEBUG(this, QStringLiteral("HttpRequest c_tor"));
    http_parser_init(&mParser, HTTP_REQUEST);
    mData.mHttpRquest = this;
    mParser.data = &mData;

    // By method index: a request is made for every kept-alive exchange, and these connections
    // need no slot object of their own.
    static const int readyRead = QTcpSocket::staticMetaObject.indexOfSignal("readyRead()");
    static const int disconnected = QTcpSocket::staticMetaObject.indexOfSignal("disconnected()");
    static const int onReadyRead = staticMetaObject.indexOfSlot("slotReadyRead()");
    static const int onDisconnected = staticMetaObject.indexOfSlot("slotDisconnected()");
    QMetaObject::connect(cli, readyRead, this, onReadyRead);
    QMetaObject::connect(cli, disconnected, this, onDisconnected);

    // Timers only for the limits that are set: without them a connection costs none.
    if (mSettings.headTimeoutMsec > 0)
        mHeadTimer.start(mSettings.headTimeoutMsec, this);

    http_parser_settings_init(&mParserSettings);
    mParserSettings.on_message_begin = &HttpRequest::on_message_begin;
    mParserSettings.on_url = &HttpRequest::on_url;
    mParserSettings.on_status = &HttpRequest::on_status;
    mParserSettings.on_header_field = &HttpRequest::on_header_field;
    mParserSettings.on_header_value = &HttpRequest::on_header_value;
    mParserSettings.on_headers_complete = &HttpRequest::on_headers_complete;
    mParserSettings.on_body = &HttpRequest::on_body;
    mParserSettings.on_message_complete = &HttpRequest::on_message_complete;
    mParserSettings.on_chunk_header = &HttpRequest::on_chunk_header;
    mParserSettings.on_chunk_complete = &HttpRequest::on_chunk_complete;
}

HttpRequest::~HttpRequest()
{
    VESK_DEBUG(this, QStringLiteral("~HttpRequest"));
    // Streams still running die with this request. They say so now, while the request their
    // receivers may touch is still whole.
    const auto streams = findChildren<DataStream*>(QString(), Qt::FindDirectChildrenOnly);
    for (DataStream* stream : streams)
        stream->fail(DataStream::Failure::RequestEnded, QStringLiteral("the request ended"));
    // mCli is null after an upgrade, and also when the server's destruction already took the
    // socket with the QTcpServer.
    if (!mCli)
        return;
    VESK_DEBUG(this, QStringLiteral("mCli flush & close"));
    QTcpSocket* cli = mCli;
    flushQueued();
    cli->flush();
    // Unread bytes at close() make the kernel reset the connection, and the reset can destroy
    // the response before the client reads it.
    if (cli->state() == QAbstractSocket::ConnectedState
        && (mGraceful || bodyPending() || cli->bytesAvailable() > 0)) {
        VESK_DEBUG(this, QStringLiteral("the client may still be sending: closing gracefully"));
        internal::GracefulClose::start(cli);
        return;
    }
    mClosing = true;
    cli->close();
    // Release the socket once the response has gone out; close() keeps the connection in
    // ClosingState until every queued byte is written.
    if (cli->state() == QAbstractSocket::UnconnectedState) {
        cli->deleteLater();
        return;
    }
    connect(cli, &QTcpSocket::disconnected, cli, &QObject::deleteLater);
    // A client that never reads would keep the connection closing, and counted, for good.
    if (mSettings.stallTimeoutMsec > 0)
        internal::GracefulClose::abortIfStalled(cli, mSettings.stallTimeoutMsec,
                                                static_cast<AbstractServer*>(parent())->mLogger);
}

// The notice is a trace line, although it goes straight to the message log: it follows the
// threshold.
void HttpRequest::slotDisconnected()
{
    if (traceOn(LogLevel::Debug))
        qWarning("Client disconnected himself!!");
    // Closed by this request's destructor: a deferred deletion would only be posted to be
    // dropped again, and every posted event wakes the event loop.
    if (!mClosing)
        deleteLater();
}

// --- Accessors ---

qint64 HttpRequest::availableBytes() const
{
    // A chunked body has no Content-Length to count down from.
    return std::max<qint64>(mContentLength - alreadyRead, 0);
}

http_method HttpRequest::method() const
{
    return static_cast<http_method>(mParser.method);
}

QString HttpRequest::methodString() const
{
    return QString::fromUtf8(http_method_str(method()));
}

const QUrl& HttpRequest::url() const
{
    return mData.mUrl;
}

const QUrlQuery& HttpRequest::query() const
{
    return mData.mQuery;
}

qint64 HttpRequest::contentLength() const
{
    return mContentLength;
}

const QMap<QString, QString>& HttpRequest::requestHeaders() const
{
    return mData.mHeaders;
}

bool HttpRequest::hasRequestHeader(const QString& name) const
{
    bool found = false;
    findRequestHeader(name, &found);
    return found;
}

QString HttpRequest::requestHeader(const QString& name) const
{
    bool found = false;
    return findRequestHeader(name, &found);
}

QHostAddress HttpRequest::peerAddress() const
{
    return mPeerAddress;
}

quint16 HttpRequest::peerPort() const
{
    return mPeerPort;
}

QDateTime HttpRequest::acceptedAt() const
{
    return QDateTime::fromMSecsSinceEpoch(mAcceptedAtMsecs, Qt::UTC);
}

qint64 HttpRequest::msecsSinceAccepted() const
{
    return mAccepted.elapsed();
}

Logger* HttpRequest::logger()
{
    if (!mLogger) {
        // The factory goes before its requests when the server is destroyed.
        LoggerFactory* factory = mLoggerFactory;
        mLogger = factory ? factory->createLogger(this) : new Logger(nullptr, this);
    }
    return mLogger;
}

bool HttpRequest::traceOn(LogLevel level) const
{
    if (mLogger)
        return mLogger->isEnabled(level);
    const LoggerFactory* factory = mLoggerFactory.data();
    return !factory || level >= factory->level();
}

QString HttpRequest::toString() const
{
    return QStringLiteral("HttpRequest(url = '%1', method = %2)")
            .arg(mData.mUrl.toString(QUrl::PrettyDecoded), methodString());
}

// --- Reception ---

void HttpRequest::slotReadyRead()
{
    VESK_DEBUG(this, QStringLiteral("slotReadyRead"));
    if (mDone) {
        VESK_DEBUG(this, QStringLiteral("slotReadyRead: already marked as done"));
        return;
    }
    QTcpSocket* cli = mCli;
    if (!cli)
        return;
    // On a kept connection: first the unread body of the request before, then the next head.
    if (mSkip > 0) {
        mSkip -= std::max<qint64>(cli->skip(mSkip), 0);
        if (mSkip > 0)
            return;
    }
    if (mFollowUp) {
        // A client that sends requests without reading the answers would otherwise have them
        // pile up here without end.
        if (outputBlocks()) {
            waitForOutput(mSettings.maxUnsentBytes);
            return;
        }
        endOutputWait();
    }
    const bool bytesHere = !mCarry.isEmpty() || cli->bytesAvailable() > 0;
    if (bytesHere)
        mFollowUp = false;
    // The next request's time starts with its first byte.
    if (mAwaitingHead && bytesHere) {
        mAwaitingHead = false;
        mIdleTimer.stop();
        if (mSettings.headTimeoutMsec > 0)
            mHeadTimer.start(mSettings.headTimeoutMsec, this);
        mAccepted.start();
        mAcceptedAtMsecs = QDateTime::currentMSecsSinceEpoch();
    }
    cli->startTransaction();
    // What this notification read; kept only once it is committed (see below), since a
    // rollback restores it anyway.
    QByteArray readNow;
    while ((!mCarry.isEmpty() || cli->bytesAvailable() != 0) && !mData.mDone) {
        VESK_DEBUG(this, QStringLiteral("slotReadyRead: bytes available"));
        const bool carried = !mCarry.isEmpty();
        // Only what is there: a read of the whole chunk size allocates that much each time, and
        // glibc's malloc then merges its small free blocks on every request.
        const QByteArray chunk = carried
                ? std::exchange(mCarry, QByteArray())
                : cli->read(std::min(cli->bytesAvailable(), readChunkSize));
        // Bytes the request before read beyond its message are outside the transaction: an
        // upgrade puts them back by hand.
        if (carried)
            mEarlierHead += chunk;
        const size_t dataSize = size_t(chunk.size());
        mChunkStart = chunk.constData();
        mChunkEnd = chunk.constData() + chunk.size();
        const bool inHead = !mHeadComplete;
        const size_t size =
                http_parser_execute(&mParser, &mParserSettings, chunk.constData(), dataSize);
        mChunkEnd = nullptr;
        // on_message_complete pauses the parser, so that bytes after the first message stay
        // unparsed; that pause is the normal end of reception, not an error.
        const bool paused = HTTP_PARSER_ERRNO(&mParser) == HPE_PAUSED;
        if (size < dataSize && !paused) {
            const http_errno error = HTTP_PARSER_ERRNO(&mParser);
            cli->commitTransaction();
            // A limit that refused the head is no parser fault: it says which limit it was.
            if (mRejectStatus) {
                VESK_WARNING(this,
                             QStringLiteral("request refused (%1): %2")
                                     .arg(QString::number(mRejectStatus),
                                          internal::limitRefusal(mRejectStatus)));
            } else {
                VESK_ERROR(this,
                           QStringLiteral("http parser error: %1")
                                   .arg(QString::fromUtf8(http_errno_name(error))));
            }
            int status = mRejectStatus ? mRejectStatus : internal::statusForParserError(error);
            if (error == HPE_INVALID_METHOD && mSettings.notImplementedStatus)
                status = 501;
            rejectWith(status);
            return;
        }
        if (inHead && !mHeadComplete)
            mHeadBytesBefore += qint64(size);
        // Before its first data a chunked body is one chunk line, which nothing else bounds;
        // the trailer fields after its last chunk the parser bounds itself.
        if (!inHead && !mData.mDone && (mParser.flags & (F_CHUNKED | F_TRAILING)) == F_CHUNKED) {
            mChunkLineBytes += qint64(size);
            if (mChunkLineBytes > internal::maxChunkLineBytes) {
                cli->commitTransaction();
                VESK_WARNING(this,
                             QStringLiteral("request refused (413): chunk line above %1 bytes")
                                     .arg(internal::maxChunkLineBytes));
                rejectWith(413);
                return;
            }
        }
        if (paused && size < dataSize)
            takeRest(chunk.mid(qsizetype(size)));
        if (!mData.mDone && !carried)
            readNow += chunk;
    }

    if (!mData.mDone) {
        VESK_DEBUG(this, QStringLiteral("slotReadyRead: commit transaction"));
        cli->commitTransaction();
        // Committed bytes cannot be rolled back later, yet an upgrade must hand the whole head
        // to the WebSocket server. The parser limits the head to HTTP_MAX_HEADER_SIZE.
        mEarlierHead += readNow;
        bool expects = false;
        const QString expect = findRequestHeader(QStringLiteral("Expect"), &expects);
        if (mHeadComplete && !mContinueSent && expects
            && expect.compare(QLatin1String("100-continue"), Qt::CaseInsensitive) == 0) {
            // The client waits for this before it sends the body.
            sendContinue(QStringLiteral("slotReadyRead"));
        }
        return;
    }

    VESK_DEBUG(this, QStringLiteral("slotReadyRead: now marked as done"));
    mDone = true;
    mHeadTimer.stop();
    decideKeepAlive();
    VESK_DEBUG(this, QStringLiteral("slotReadyRead: method = %1").arg(methodString()));

    bool hasUpgrade = false;
    const QString upgradeValue = findRequestHeader(QStringLiteral("Upgrade"), &hasUpgrade);
    if (hasUpgrade && upgradeValue.toLower() == QLatin1String("websocket")) {
        VESK_DEBUG(this, QStringLiteral("slotReadyRead: Upgrade: %1").arg(logSafe(upgradeValue)));
        upgrade();
        return;
    }

    bool hasLength = false;
    const QString length = findRequestHeader(QStringLiteral("Content-Length"), &hasLength);
    if (hasLength) {
        bool ok = false;
        mContentLength = length.toLongLong(&ok, 10);
        if (!ok) {
            mContentLength = 0;
            cli->commitTransaction();
            VESK_ERROR(this,
                       QStringLiteral("slotReadyRead: invalid content length: ") + logSafe(length));
            rejectWith(400);
            return;
        }
    }
    alreadyRead = mData.mBodyPartial.size();
    startStallWatch();
    VESK_DEBUG(this,
               QStringLiteral("slotReadyRead: already read %1 / %2 bytes")
                       .arg(QString::number(alreadyRead), QString::number(mContentLength)));
    cli->commitTransaction();
    mEarlierHead.clear();
    // The application may delete this request from inside the handler: touch nothing after
    // but the guard, made only when someone else waits for the signal.
    const bool watched = isSignalConnected(QMetaMethod::fromSignal(&HttpRequest::signalReady));
    const QPointer<HttpRequest> self(watched ? this : nullptr);
    static_cast<AbstractServer*>(parent())->requestReady(this);
    if (self)
        Q_EMIT signalReady();
}

void HttpRequest::upgrade()
{
    QTcpSocket* cli = mCli;
    // Refused or not, nothing follows on this connection: a refusal says so.
    mKeepAlive = false;
    if (!static_cast<AbstractServer*>(parent())->acceptWebSocket(this)) {
        // Refused before any handshake byte: what the application answered goes out, and the
        // connection closes after it.
        disconnect(cli, &QTcpSocket::readyRead, this, nullptr);
        cli->commitTransaction();
        VESK_DEBUG(this, QStringLiteral("websocket upgrade refused"));
        mKeepAlive = false;
        mCarry.clear();
        mGraceful = true;
        deleteLater();
        return;
    }
    // The rollback and mEarlierHead restore everything after the head, carried bytes included.
    mCarry.clear();
    mKeepAlive = false;
    disconnect(cli, &QTcpSocket::readyRead, nullptr, nullptr);
    cli->rollbackTransaction();
    // Put the head of earlier notifications back in front of what the rollback restored.
    for (qsizetype i = mEarlierHead.size() - 1; i >= 0; --i)
        cli->ungetChar(mEarlierHead.at(i));
    mEarlierHead.clear();
    flushQueued();
    cli->setParent(nullptr);
    mCli = nullptr;
    static_cast<AbstractServer*>(parent())->requestUpgrade(cli);
    // The receiver took the socket and may delete this request.
    const QPointer<HttpRequest> self(this);
    Q_EMIT signalUpgrade(cli);
    if (self)
        deleteLater();
}

// --- Limits ---

// Refuses the request: with error statuses on, a short answer goes out first and the connection
// closes gracefully, so that the answer reaches a client that is still sending.
void HttpRequest::rejectWith(int status, bool alwaysAnswer)
{
    mHeadTimer.stop();
    mKeepAlive = false;
    mCarry.clear();
    if ((mSettings.errorStatuses || alwaysAnswer) && mCli && !mGraceful && !mResponseStarted) {
        queueResponse(internal::errorResponse(
                status,
                mSettings.dateHeader ? static_cast<AbstractServer*>(parent())->mDate->now()
                                     : QString()));
        mGraceful = true;
    }
    deleteLater();
}

// The head so far: what earlier reads held of it, and this read up to the piece's end.
bool HttpRequest::headTooLarge(const char* pieceEnd)
{
    if (mSettings.maxHeadBytes <= 0
        || mHeadBytesBefore + (pieceEnd - mChunkStart) <= mSettings.maxHeadBytes)
        return false;
    mRejectStatus = 431;
    return true;
}

// What the parser left unread when it paused: beyond the message it is the next request's;
// after a head handed over early it is the start of this request's body.
void HttpRequest::takeRest(const QByteArray& rest)
{
    if (mBadChunkLineEnd)
        return; // the framing is lost: nothing after it is a request
    if (!mAtHead) {
        mCarry = rest;
    } else if ((mParser.flags & F_CHUNKED) != 0) {
        mChunkedStart = rest;
    } else {
        // Paused at the end of the head, the parser has not consumed the head's last LF.
        const QByteArray bytes = rest.startsWith('\n') ? rest.mid(1) : rest;
        const qsizetype body =
                qsizetype(qMin<quint64>(quint64(bytes.size()), mParser.content_length));
        mData.mBodyPartial = bytes.left(body);
        mCarry = bytes.mid(body);
    }
}

// Ends an exchange that waits on its client without progress either way: the body does not
// arrive, or the response is not read. Waiting on the application is no stall.
void HttpRequest::startStallWatch()
{
    if (mSettings.stallTimeoutMsec <= 0 || !mCli)
        return;
    const auto progress = [this]() {
        if (mStallTimer.isActive())
            mStallTimer.start(mSettings.stallTimeoutMsec, this);
    };
    mStallProgress[0] = connect(mCli, &QTcpSocket::readyRead, this, progress);
    // Over TLS, bytes leave when their encrypted form does; bytesWritten only says that
    // plaintext was encrypted.
    if (auto* tls = qobject_cast<QSslSocket*>(mCli))
        mStallProgress[1] = connect(tls, &QSslSocket::encryptedBytesWritten, this, progress);
    else
        mStallProgress[1] = connect(mCli, &QTcpSocket::bytesWritten, this, progress);
    mStallTimer.start(mSettings.stallTimeoutMsec, this);
}

void HttpRequest::stopStallWatch()
{
    mStallTimer.stop();
    disconnect(mStallProgress[0]);
    disconnect(mStallProgress[1]);
}

void HttpRequest::stallTimeout()
{
    flushQueued();
    const bool unread = mCli && internal::bytesStillToSend(mCli) > 0;
    const bool bodyAwaited = mCli && mBodyStreaming && mCli->bytesAvailable() == 0;
    if (!unread && !bodyAwaited) {
        // Waiting for output that has left by now: read on.
        if (mOutputWait)
            outputProgress();
        return; // the timer runs on
    }
    stopStallWatch();
    VESK_WARNING(this,
                 QStringLiteral("stalled: no progress for %1 ms, closing")
                         .arg(mSettings.stallTimeoutMsec));
    mKeepAlive = false;
    if (mResponseStarted || mOutputWait)
        mCli->abort(); // what the client does not read is dropped, not kept
    else
        rejectWith(408);
}

// Whether the responses before this request leave more than the bound unsent.
bool HttpRequest::outputBlocks()
{
    const qint64 bound = mSettings.maxUnsentBytes;
    if (bound <= 0 || !mCli)
        return false;
    const internal::OutgoingBatch* outgoing = static_cast<AbstractServer*>(parent())->mOutgoing;
    if (internal::bytesStillToSend(mCli) + outgoing->queuedBytes(mCli) <= bound)
        return false;
    // What the batch hands to the kernel itself raises no bytesWritten(): sent now, whatever
    // the kernel does not take waits in the socket, whose signals then tell when it leaves.
    flushQueued();
    return internal::bytesStillToSend(mCli) > bound;
}

// Reads nothing until no more than @a resumeAt bytes are left unsent. The socket's bounded read
// buffer fills meanwhile, and TCP holds the client back. Only the client's reading is progress
// now: the stall timeout ends a client that reads nothing.
void HttpRequest::waitForOutput(qint64 resumeAt)
{
    mOutputResumeAt = resumeAt;
    if (mOutputWait)
        return;
    mOutputWait = true;
    mIdleTimer.stop();
    VESK_DEBUG(this,
               QStringLiteral("keep-alive: %1 bytes unsent, reading paused")
                       .arg(QString::number(internal::bytesStillToSend(mCli))));
    if (auto* tls = qobject_cast<QSslSocket*>(mCli))
        mOutputProgress[0] = connect(tls, &QSslSocket::encryptedBytesWritten, this,
                                     &HttpRequest::outputProgress);
    mOutputProgress[1] =
            connect(mCli, &QTcpSocket::bytesWritten, this, &HttpRequest::outputProgress);
    if (mSettings.stallTimeoutMsec > 0)
        mStallTimer.start(mSettings.stallTimeoutMsec, this);
}

void HttpRequest::outputProgress()
{
    if (!mOutputWait || !mCli)
        return;
    if (mStallTimer.isActive())
        mStallTimer.start(mSettings.stallTimeoutMsec, this);
    if (internal::bytesStillToSend(mCli) > mOutputResumeAt)
        return;
    endOutputWait();
    VESK_DEBUG(this, QStringLiteral("keep-alive: reading resumed"));
    // Queued: this runs inside the socket's own write notification.
    if (!mCarry.isEmpty() || mCli->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &HttpRequest::slotReadyRead, Qt::QueuedConnection);
    else
        startIdleWait();
}

void HttpRequest::endOutputWait()
{
    if (!mOutputWait)
        return;
    mOutputWait = false;
    mStallTimer.stop();
    disconnect(mOutputProgress[0]);
    disconnect(mOutputProgress[1]);
}

// The timers of the limits and of keep-alive; they run only where their limit is set.
void HttpRequest::timerEvent(QTimerEvent* event)
{
    const int id = event->timerId();
    if (id == mHeadTimer.timerId()) {
        mHeadTimer.stop();
        VESK_WARNING(this,
                     QStringLiteral("head timeout: no complete head after %1 ms")
                             .arg(mSettings.headTimeoutMsec));
        rejectWith(408);
    } else if (id == mStallTimer.timerId()) {
        stallTimeout();
    } else if (id == mIdleTimer.timerId()) {
        mIdleTimer.stop();
        flushQueued();
        // The last response is still going out, so the connection is not idle: closing now
        // would leave it waiting for a client that may never read. The stall timeout ends that.
        if (mCli && mSettings.stallTimeoutMsec > 0 && internal::bytesStillToSend(mCli) > 0) {
            waitForOutput(0);
            return;
        }
        VESK_DEBUG(this, QStringLiteral("keep-alive: idle, closing"));
        if (mCli)
            mCli->close();
        deleteLater();
    } else {
        QObject::timerEvent(event);
    }
}

// --- Keep-alive ---

void HttpRequest::decideKeepAlive()
{
    mKeepAlive = mSettings.keepAlive && http_should_keep_alive(&mParser) != 0
            && !static_cast<AbstractServer*>(parent())->mStopping;
    if (!mKeepAlive)
        mCarry.clear();
}

// The response is complete on the wire; with keep-alive the exchange ends once the request
// body is read too, or can be dropped.
void HttpRequest::responseComplete()
{
    mResponseDone = true;
    if (mExchangeEnded || !mCli)
        return;
    if (!mKeepAlive) {
        closeAfterResponse();
        return;
    }
    qint64 skip = 0;
    if (bodyPending()) {
        if (mBodyStreaming)
            return; // the stream's end finishes the exchange
        skip = availableBytes();
        if (!bodyDroppable()) {
            VESK_DEBUG(this, QStringLiteral("keep-alive: request body left unread, closing"));
            mKeepAlive = false;
            closeAfterResponse();
            return;
        }
    }
    endExchange(skip);
}

// With keep-alive on, a client told "Connection: close" waits for the close, not for the
// application to let go of this request: the connection closes gracefully once the response
// is out. This request keeps only its notice of the client leaving. Without keep-alive the
// connection lives as long as the request, as it always has.
void HttpRequest::closeAfterResponse()
{
    // A refused upgrade is answered inside its read, which closes the connection itself.
    if (!mSettings.keepAlive || mBodyStreaming || mCli->isTransactionStarted()
        || mCli->state() != QAbstractSocket::ConnectedState)
        return;
    VESK_DEBUG(this, QStringLiteral("response says close: closing"));
    mExchangeEnded = true;
    stopStallWatch();
    QTcpSocket* cli = mCli;
    flushQueued();
    disconnect(cli, &QTcpSocket::readyRead, this, nullptr);
    mCli = nullptr;
    internal::GracefulClose::start(cli);
}

// Whether the unread rest of the body is small enough to read and drop.
bool HttpRequest::bodyDroppable() const
{
    const qint64 left = availableBytes();
    return (mParser.flags & F_CHUNKED) == 0 && left >= 0 && left <= mSettings.keepAliveDrainBytes;
}

// Hands the connection to a new request for its next exchange. This request keeps only its
// notice of the client leaving, which still ends it.
void HttpRequest::endExchange(qint64 skip)
{
    mExchangeEnded = true;
    QTcpSocket* cli = mCli;
    stopStallWatch();
    // A stopping server takes no further request: the connection ends with this response.
    if (static_cast<AbstractServer*>(parent())->mStopping) {
        mKeepAlive = false;
        flushQueued();
        cli->disconnectFromHost();
        return;
    }
    disconnect(cli, &QTcpSocket::readyRead, this, nullptr);
    mCli = nullptr;
    VESK_DEBUG(this, QStringLiteral("keep-alive: exchange complete, next request"));
    HttpRequest* next = static_cast<AbstractServer*>(parent())->serve(cli);
    next->mCarry = std::move(mCarry);
    next->mSkip = skip;
    next->mFollowUp = true;
    next->startIdleWait();
    // Bytes already here raise no further readyRead. Queued: the application is still inside
    // the call that completed this response.
    if (!next->mCarry.isEmpty() || cli->bytesAvailable() > 0)
        QMetaObject::invokeMethod(next, &HttpRequest::slotReadyRead, Qt::QueuedConnection);
}

void HttpRequest::startIdleWait()
{
    if (mSettings.keepAliveIdleMsec <= 0)
        return;
    // Waiting for a next request is not a slow head: the idle time bounds it.
    mHeadTimer.stop();
    mIdleTimer.start(mSettings.keepAliveIdleMsec, this);
    mAwaitingHead = true;
}

// Whether the client may still be sending this request's body.
bool HttpRequest::bodyPending() const
{
    return mDone && !mMessageComplete && !mBodyReceived;
}

bool HttpRequest::isRedacted(const QString& name) const
{
    return isCredentialHeader(name)
            || mSettings.redactedHeaders.contains(name, Qt::CaseInsensitive);
}

QString HttpRequest::findRequestHeader(const QString& name, bool* found) const
{
    // Field names are case-insensitive on the wire; the map keeps them as received.
    for (auto it = mData.mHeaders.cbegin(); it != mData.mHeaders.cend(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0) {
            *found = true;
            return it.value();
        }
    }
    *found = false;
    return QString();
}

// The parser hands an element over in several pieces when a read ends inside it. A piece that
// ends before the end of the parsed buffer is the element's last one; a piece that reaches the
// end may continue in the next read, so it is kept until then.
// @a whole points into the chunk being parsed, or into mJoinedPiece: valid until the next piece.
bool HttpRequest::collectPiece(Element element, const char* at, size_t length,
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

int HttpRequest::on_message_begin(http_parser* parser)
{
    VESK_DEBUG(request(parser), QStringLiteral("on_message_begin"));
    return 0;
}

int HttpRequest::on_status(http_parser* parser, const char*, size_t)
{
    VESK_DEBUG(request(parser), QStringLiteral("on_status"));
    return 0;
}

int HttpRequest::on_headers_complete(http_parser* parser)
{
    VESK_DEBUG(request(parser), QStringLiteral("on_headers_complete"));
    HttpRequest* req = data(parser)->mHttpRquest;
    req->mHeadComplete = true;
    const ServerSettings& limits = req->mSettings;
    // Here 1 would mean "no body": refusals return -1. Any 1.x is served as 1.1; a request line
    // without a version (0.9) and other majors are refused.
    if (parser->http_major != 1) {
        req->mRejectStatus = 505;
        return -1;
    }
    if (limits.requireHost && parser->http_minor >= 1) {
        bool found = false;
        const QString host = req->findRequestHeader(QStringLiteral("Host"), &found);
        if (!found || !internal::isHostValue(host)) {
            VESK_ERROR(req,
                       found ? QStringLiteral("invalid Host: %1").arg(logSafe(host))
                             : QStringLiteral("no Host"));
            req->mRejectStatus = 400;
            return -1;
        }
    }
    // Refused before any body byte is taken, and before a 100 Continue could go out.
    const bool hasLength = (parser->flags & F_CONTENTLENGTH) != 0;
    if (limits.maxBodyBytes >= 0 && hasLength
        && parser->content_length > quint64(limits.maxBodyBytes)) {
        req->mRejectStatus = 413;
        return -1;
    }
    const bool hasBody =
            (parser->flags & F_CHUNKED) != 0 || (hasLength && parser->content_length > 0);
    if (limits.handOverAtHead && hasBody && !(parser->flags & F_UPGRADE)) {
        // The rest of the read stays unparsed (takeRest()); the request goes to the
        // application now.
        req->mAtHead = true;
        data(parser)->mDone = true;
        http_parser_pause(parser, 1);
    }
    return 0;
}

int HttpRequest::on_body(http_parser* parser, const char* at, size_t length)
{
    VESK_DEBUG(request(parser), QStringLiteral("on_body"));
    HttpRequestData* reqData = data(parser);
    // Chunked bodies arrive as one piece per chunk; keep them all.
    reqData->mBodyPartial.append(at, qsizetype(length));
    reqData->mDone = true;
    HttpRequest* req = reqData->mHttpRquest;
    if ((parser->flags & F_CHUNKED) != 0 && parser->content_length == 0) {
        internal::checkLineEnd(at + length, req->mChunkEnd, &req->mChunkLineEndDue,
                               &req->mBadChunkLineEnd);
        // The body's stream fails on it, after the data before; nothing after it is parsed.
        if (req->mBadChunkLineEnd)
            http_parser_pause(parser, 1);
    }
    return 0;
}

int HttpRequest::on_message_complete(http_parser* parser)
{
    VESK_DEBUG(request(parser), QStringLiteral("on_message_complete"));
    data(parser)->mDone = true;
    data(parser)->mHttpRquest->mMessageComplete = true;
    // This exchange parses one message: what follows it belongs to the next exchange, which a new
    // HttpRequest parses with keep-alive, and stays unparsed without.
    http_parser_pause(parser, 1);
    return 0;
}

int HttpRequest::on_chunk_header(http_parser* parser)
{
    VESK_DEBUG(request(parser), QStringLiteral("on_chunk_header"));
    return 0;
}

int HttpRequest::on_chunk_complete(http_parser* parser)
{
    VESK_DEBUG(request(parser), QStringLiteral("on_chunk_complete"));
    return 0;
}

// --- Target and headers ---

int HttpRequest::on_url(http_parser* parser, const char* at, size_t length)
{
    HttpRequestData* reqData = data(parser);
    HttpRequest* req = reqData->mHttpRquest;
    const qint64 maxTarget = req->mSettings.maxTargetLength;
    if (maxTarget > 0 && req->mPendingPiece.size() + qint64(length) > maxTarget) {
        req->mRejectStatus = 414;
        return 1;
    }
    if (req->headTooLarge(at + length))
        return 1;
    // A proxy's method: this server tunnels nothing.
    if (parser->method == HTTP_CONNECT && req->mSettings.errorStatuses
        && req->mSettings.notImplementedStatus) {
        req->mRejectStatus = 501;
        return 1;
    }
    QByteArrayView target;
    if (!req->collectPiece(Element::Url, at, length, &target))
        return 0;
    HttpRequest* log = request(parser);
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

    VESK_DEBUG(log,
               QStringLiteral("final url = %1").arg(logSafe(url.toString(QUrl::PrettyDecoded))));
    reqData->mUrl = url;
    return 0;
}

int HttpRequest::on_header_field(http_parser* parser, const char* at, size_t length)
{
    HttpRequestData* reqData = data(parser);
    HttpRequest* req = reqData->mHttpRquest;
    if (req->headTooLarge(at + length))
        return 1;
    QByteArrayView name;
    if (!req->collectPiece(Element::HeaderField, at, length, &name))
        return 0;
    VESK_DEBUG(request(parser), QStringLiteral("on_header_field"));
    // Trailer fields of a chunked body come through the same callbacks; they are not part
    // of the head and must not change what the head said.
    if (req->mHeadComplete)
        return 0;
    // A name the parser let through with a space in it (before the colon, or a first line that
    // starts with whitespace) is what it took for a header of its own, framing included.
    if (!internal::isFieldName(name)) {
        VESK_ERROR(
                req,
                QStringLiteral("invalid header name: '%1'").arg(logSafe(QString::fromUtf8(name))));
        req->mRejectStatus = 400;
        return 1;
    }
    reqData->mCurrentHeaderField = QString::fromUtf8(name);
    return 0;
}

int HttpRequest::on_header_value(http_parser* parser, const char* at, size_t length)
{
    HttpRequestData* reqData = data(parser);
    HttpRequest* req = reqData->mHttpRquest;
    if (req->headTooLarge(at + length))
        return 1;
    QByteArrayView valueBytes;
    if (!req->collectPiece(Element::HeaderValue, at, length, &valueBytes))
        return 0;
    HttpRequest* log = request(parser);
    VESK_DEBUG(log, QStringLiteral("on_header_value"));
    if (req->mHeadComplete) {
        VESK_DEBUG(log, QStringLiteral("ignored trailer field"));
        return 0;
    }
    const QString value = QString::fromUtf8(valueBytes);
    const QString& name = reqData->mCurrentHeaderField;
    // Which of two hosts the request is for is anybody's guess.
    if (name.compare(QLatin1String("Host"), Qt::CaseInsensitive) == 0
        && req->hasRequestHeader(name)) {
        VESK_ERROR(log, QStringLiteral("two Host headers"));
        req->mRejectStatus = 400;
        return 1;
    }
    reqData->mHeaders.insert(name, value);
    VESK_DEBUG(log,
               QStringLiteral("added header: %1 = %2")
                       .arg(logSafe(name),
                            req->isRedacted(name) ? QStringLiteral("<redacted>") : logSafe(value)));
    reqData->mCurrentHeaderField = QString();
    return 0;
}

// --- Responses ---

// Whether a response to this request is its head alone: the answer to HEAD (a body after it
// would be taken for the start of the next response), and the statuses that never have one.
bool HttpRequest::headOnly(int status) const
{
    return method() == HTTP_HEAD || (status >= 100 && status < 200) || status == 204
            || status == 304;
}

void HttpRequest::addHeader(const QString& key, const QString& value)
{
    mHeaders.insert(key, value);
    if (!mAppendedHeaders.isEmpty())
        mAppendedHeaders.removeIf([&key](const auto& line) { return line.first == key; });
}

void HttpRequest::appendHeader(const QString& key, const QString& value)
{
    mAppendedHeaders.append({ key, value });
}

void HttpRequest::write(int status, const QByteArray& data, const QString& contentType)
{
    VESK_DEBUG(this,
               QStringLiteral("write to client: status = %1, data (size) = %2, contentType = %3")
                       .arg(QString::number(status), QString::number(data.size()), contentType));
    writeStatusHeader(status);
    const bool sendBody = !headOnly(status);
    // A small body travels in the head's buffer; a large one is not copied.
    const bool small = data.size() <= smallBodySize;
    writeHeadEnd(status, true, contentType, data.size(), false,
                 small && sendBody ? data : QByteArray());
    if (!small && sendBody)
        queueResponse(data);
    responseComplete();
}

void HttpRequest::write(int status, const QJsonValue& jsonValue)
{
    QByteArray body;
    if (jsonValue.isArray()) {
        body = QJsonDocument(jsonValue.toArray()).toJson(QJsonDocument::Indented);
    } else if (jsonValue.isObject()) {
        body = QJsonDocument(jsonValue.toObject()).toJson(QJsonDocument::Indented);
    } else {
        // A document holds only arrays and objects: serialise the scalar inside a one-element
        // array and strip the brackets, which keeps Qt's own number and string escaping.
        const QJsonValue scalar = jsonValue.isUndefined() ? QJsonValue() : jsonValue;
        const QByteArray wrapped =
                QJsonDocument(QJsonArray{ scalar }).toJson(QJsonDocument::Compact);
        body = wrapped.mid(1, wrapped.size() - 2);
    }
    write(status, body, QStringLiteral("application/json"));
}

void HttpRequest::writeHead(int status, const QString& contentType, qint64 contentLength)
{
    VESK_DEBUG(
            this,
            QStringLiteral("write to client: head only: status = %1, length = %2, contentType = %3")
                    .arg(QString::number(status), QString::number(contentLength),
                         logSafe(contentType)));
    writeStatusHeader(status);
    writeHeadEnd(status, true, contentType, contentLength, false);
    responseComplete();
}

bool HttpRequest::writeInformational(int status, const QList<std::pair<QString, QString>>& headers)
{
    // An HTTP/1.0 client takes any status line for the final response.
    const bool http11 =
            mParser.http_major > 1 || (mParser.http_major == 1 && mParser.http_minor >= 1);
    if (status < 100 || status > 199 || status == 101 || !http11 || mResponseStarted
        || mExchangeEnded || !mCli) {
        VESK_DEBUG(this,
                   QStringLiteral("writeInformational: refused: status = %1")
                           .arg(QString::number(status)));
        return false;
    }
    for (const auto& [name, value] : headers) {
        if (!internal::isFieldName(name.toUtf8()))
            return false;
    }
    // Its own phrase whatever ServerSettings::reasonPhrases says: "100 OK" would read oddly, and
    // the phrase of an unknown status is left empty.
    const QLatin1String phrase = internal::reasonPhrase(status);
    QByteArray bytes;
    {
        HeadWriter head(bytes);
        head.append(QLatin1String("HTTP/1.1 "));
        head.appendNumber(status);
        head.append(" ", 1);
        head.append(phrase);
        head.append("\r\n", 2);
        for (const auto& [name, value] : headers) {
            head.appendSafe(name);
            head.append(": ", 2);
            head.appendSafe(value);
            head.append("\r\n", 2);
        }
        head.append("\r\n", 2);
    }
    VESK_DEBUG(this,
               QStringLiteral("writeInformational: %1").arg(logSafe(QString::fromUtf8(bytes))));
    if (status == 100)
        mContinueSent = true;
    // Behind the responses still queued for this connection, ahead of whatever follows.
    flushQueued();
    mCli->write(bytes);
    return true;
}

// The answer to "Expect: 100-continue", through the same writer as the application's interim
// responses.
void HttpRequest::sendContinue(const QString& from)
{
    VESK_DEBUG(this, QStringLiteral("%1: 100 Continue").arg(from));
    writeInformational(100);
    mContinueSent = true;
}

// The head is collected in mHead and goes to the socket as one write when it is complete.
void HttpRequest::writeStatusHeader(int status)
{
    mResponseStarted = true;
    const QLatin1String phrase =
            mSettings.reasonPhrases ? internal::reasonPhrase(status) : QLatin1String("OK");
    {
        HeadWriter head(mHead);
        head.append(QLatin1String("HTTP/1.1 "));
        head.appendNumber(status);
        head.append(" ", 1);
        head.append(phrase);
        head.append("\r\n", 2);
    }
    VESK_DEBUG(this,
               QStringLiteral("write to client: header = %1").arg(QString::fromLatin1(mHead)));
}

// The application's headers and the library's own, in the order of their names (as the
// application's map keeps them).
void HttpRequest::writeHeaders(const OwnHeader* own, int ownCount)
{
    const bool tracing = traceOn(LogLevel::Debug);
    QString logged;
    {
        HeadWriter head(mHead);
        // Ends the line that starts at @a lineStart, its value at @a valueStart, and traces it.
        const auto endLine = [&](qsizetype lineStart, qsizetype valueStart, bool redacted) {
            head.append("\r\n", 2);
            if (tracing && redacted) {
                logged += QString::fromUtf8(head.at(lineStart), valueStart - lineStart);
                logged += QLatin1String("<redacted>\r\n");
            } else if (tracing) {
                logged += QString::fromUtf8(head.at(lineStart), head.size() - lineStart);
            }
        };
        const auto writeOwn = [&](const OwnHeader& header) {
            if (header.kind == OwnHeader::Kind::Omitted)
                return;
            const qsizetype lineStart = head.size();
            head.append(header.name);
            head.append(": ", 2);
            const qsizetype valueStart = head.size();
            if (header.kind == OwnHeader::Kind::Text)
                head.appendSafe(header.text);
            else
                head.appendNumber(header.number);
            endLine(lineStart, valueStart, false);
        };
        int next = 0;
        for (auto it = mHeaders.cbegin(); it != mHeaders.cend(); ++it) {
            while (next < ownCount && it.key().compare(own[next].name) > 0)
                writeOwn(own[next++]);
            if (next < ownCount && it.key().compare(own[next].name) == 0)
                continue; // the library's value replaces it
            const qsizetype lineStart = head.size();
            head.appendSafe(it.key());
            head.append(": ", 2);
            const qsizetype valueStart = head.size();
            head.appendSafe(it.value());
            endLine(lineStart, valueStart, isRedacted(it.key()));
        }
        while (next < ownCount)
            writeOwn(own[next++]);
        // A second framing or connection field would let the client read another response.
        static const QLatin1String ownNames[] = {
            QLatin1String("Connection"), QLatin1String("Content-Length"),
            QLatin1String("Content-Type"), QLatin1String("Date"), QLatin1String("Transfer-Encoding")
        };
        for (const auto& [name, value] : std::as_const(mAppendedHeaders)) {
            const bool own = std::any_of(
                    std::begin(ownNames), std::end(ownNames), [&name = name](QLatin1String o) {
                        return name.trimmed().compare(o, Qt::CaseInsensitive) == 0;
                    });
            if (own)
                continue;
            const qsizetype lineStart = head.size();
            head.appendSafe(name);
            head.append(": ", 2);
            const qsizetype valueStart = head.size();
            head.appendSafe(value);
            endLine(lineStart, valueStart, isRedacted(name));
        }
    }
    VESK_DEBUG(this, QStringLiteral("write to client: headers = %1").arg(logged));
}

// Without keep-alive the library reads one request per connection, so every response says the
// connection ends.
void HttpRequest::writeHeadEnd(int status, bool complete, const QString& contentType,
                               qint64 contentLength, bool chunked, const QByteArray& smallBody)
{
    // A body that will be left unread and cannot be dropped ends the connection, and so does a
    // server that is stopping: say so now.
    if (mKeepAlive
        && ((bodyPending() && !mBodyStreaming && !bodyDroppable())
            || static_cast<AbstractServer*>(parent())->mStopping))
        mKeepAlive = false;
    using Kind = OwnHeader::Kind;
    // In the order of their names, as writeHeaders() merges them. 1xx and 204 responses have
    // no body to measure; a 304 describes the body it stands for, which only the application
    // knows.
    OwnHeader own[5];
    int count = 0;
    own[count++] = { QLatin1String("Connection"), Kind::Text,
                     mKeepAlive ? QStringView(u"keep-alive") : QStringView(u"close"), 0 };
    if (status != 304) {
        const bool omitted = contentLength < 0 || status == 204 || (status >= 100 && status < 200);
        own[count++] = { QLatin1String("Content-Length"),
                         omitted ? Kind::Omitted : Kind::Number,
                         {},
                         contentLength };
    }
    own[count++] = { QLatin1String("Content-Type"), Kind::Text, contentType, 0 };
    if (mSettings.dateHeader)
        own[count++] = { QLatin1String("Date"), Kind::Text,
                         static_cast<AbstractServer*>(parent())->mDate->now(), 0 };
    if (chunked)
        own[count++] = { QLatin1String("Transfer-Encoding"), Kind::Text, QStringView(u"chunked"),
                         0 };
    writeHeaders(own, count);
    {
        HeadWriter head(mHead);
        head.append("\r\n", 2);
        head.append(smallBody);
    }
    if (complete) {
        queueResponse(mHead);
    } else if (mCli) {
        // The stream writes to the socket itself, after this head.
        flushQueued();
        mCli->write(mHead);
    }
    mHead.clear();
}

// A complete response, or its last part: sent with the responses of the other connections
// served in this pass of the event loop.
void HttpRequest::queueResponse(const QByteArray& bytes)
{
    if (mCli)
        static_cast<AbstractServer*>(parent())->mOutgoing->queue(mCli, bytes, !mKeepAlive);
}

// Before anything else is written to the socket, or it is closed or handed over.
void HttpRequest::flushQueued()
{
    if (mCli)
        static_cast<AbstractServer*>(parent())->mOutgoing->flush(mCli);
}

// --- Body streams ---

DataStream* HttpRequest::createDataStreamToClient(int status, const QString& contentType,
                                                  QIODevice* from, qint64 fileSize,
                                                  qint64 bufferSize)
{
    VESK_DEBUG(this, QStringLiteral("createDataStreamToClient"));
    // Of unknown length, the body goes in chunks to HTTP/1.1 clients; to older ones it ends
    // with the connection.
    const bool unknownLength = fileSize < 0;
    // Without a body the stream delivers nothing; the head of a HEAD response still says what
    // its GET would send.
    const bool head = headOnly(status);
    const bool bodyless = head && method() != HTTP_HEAD;
    const bool chunked = unknownLength && !bodyless
            && (mParser.http_major > 1 || (mParser.http_major == 1 && mParser.http_minor >= 1));
    const bool endsWithConnection = unknownLength && !chunked && !head;
    if (endsWithConnection)
        mKeepAlive = false;
    writeStatusHeader(status);
    writeHeadEnd(status, false, contentType, unknownLength ? -1 : fileSize, chunked);
    auto* stream = new DataStream(from, mCli, QByteArray(), head ? 0 : fileSize, size_t(bufferSize),
                                  mLoggerFactory.data(), this);
    stream->mChunkedOut = chunked && !head;
    stream->mHopMsec = mSettings.pacedStreams ? 0 : stream->mHopMsec;
    // Connected first, so that they run before the application's own receivers.
    connect(stream, &DataStream::signalDone, this, [this, endsWithConnection]() {
        if (endsWithConnection && mCli) {
            flushQueued();
            mCli->disconnectFromHost();
        }
        responseComplete();
    });
    connect(stream, &DataStream::signalFailed, this, [this]() {
        // The client waits for bytes that will not come: only the connection's end tells it.
        if (mKeepAlive && !mExchangeEnded && mCli) {
            mKeepAlive = false;
            flushQueued();
            mCli->close();
        }
    });
    return stream;
}

DataStream* HttpRequest::createDataStreamFromClient(QIODevice* to, qint64 fileSize,
                                                    qint64 bufferSize)
{
    return createDataStreamFromClient(to, fileSize, bufferSize, -1);
}

DataStream* HttpRequest::createDataStreamFromClient(QIODevice* to, qint64 fileSize,
                                                    qint64 bufferSize, qint64 maxSize)
{
    VESK_DEBUG(this, QStringLiteral("createDataStreamFromClient"));
    // Handed over at its head, the request has not told the client to go on yet.
    if (mAtHead && !mContinueSent && mCli
        && requestHeader(QStringLiteral("Expect"))
                        .compare(QLatin1String("100-continue"), Qt::CaseInsensitive)
                == 0) {
        sendContinue(QStringLiteral("createDataStreamFromClient"));
    }
    // A chunked body is read through a decoder: the stream sees the body, not its framing.
    internal::ChunkedBody* chunked = nullptr;
    if (mCli && (mParser.flags & F_CHUNKED) != 0)
        chunked = new internal::ChunkedBody(
                mCli, mParser, mMessageComplete, std::exchange(mChunkedStart, QByteArray()),
                std::exchange(mChunkLineEndDue, 0), mBadChunkLineEnd, bufferSize, logger(), this);
    QIODevice* source = chunked ? static_cast<QIODevice*>(chunked) : mCli.data();
    const qint64 size = fileSize < 0 && !chunked ? mContentLength : fileSize;
    auto* stream = new DataStream(source, to, mData.mBodyPartial, size, size_t(bufferSize),
                                  mLoggerFactory.data(), this);
    stream->mMaxLength = maxSize;
    stream->mHopMsec = mSettings.pacedStreams ? 0 : stream->mHopMsec;
    // Connected first, so that it runs before the application's own receivers.
    mBodyStreaming = true;
    connect(stream, &DataStream::signalDone, this, [this, size, chunked]() {
        mBodyStreaming = false;
        if (chunked && chunked->isComplete()) {
            mBodyReceived = true;
            // What followed a body that came whole with the head is already carried.
            mCarry += chunked->takeLeftover();
        } else if (!chunked && size >= mContentLength) {
            mBodyReceived = true;
        }
        if (mResponseDone)
            responseComplete();
    });
    connect(stream, &DataStream::signalFailed, this, [this, chunked]() {
        mBodyStreaming = false;
        // After bad framing nothing on this connection can be trusted.
        if (chunked && chunked->failed())
            mKeepAlive = false;
        if (mResponseDone)
            responseComplete();
    });
    return stream;
}

void HttpRequest::readBody(qint64 maxBytes)
{
    VESK_DEBUG(this, QStringLiteral("readBody"));
    // Known too large before a byte of it is read, and before a 100 Continue could go out.
    if (maxBytes >= 0 && (mParser.flags & F_CHUNKED) == 0 && mContentLength > maxBytes) {
        VESK_ERROR(
                this,
                QStringLiteral("readBody: Content-Length above %1").arg(QString::number(maxBytes)));
        rejectWith(413, true);
        return;
    }
    auto* buffer = new QBuffer(this);
    buffer->open(QIODevice::WriteOnly);
    // One chunk per step: small enough that a body passing the bound is caught within it.
    constexpr qint64 step = 64 * 1024;
    DataStream* stream = createDataStreamFromClient(buffer, -1, step, maxBytes < 0 ? -1 : maxBytes);
    connect(stream, &DataStream::signalDone, this, [this, buffer]() {
        // A copy on this stack: the receiver may delete the request, and the buffer with it.
        const QByteArray body = buffer->data();
        Q_EMIT signalBodyRead(body);
    });
    connect(stream, &DataStream::signalFailed, this, [this, stream](const QString& reason) {
        // Reported from the destructor: the request is already ending.
        if (stream->failure() == DataStream::Failure::RequestEnded)
            return;
        VESK_ERROR(this, QStringLiteral("readBody: refused: %1").arg(logSafe(reason)));
        switch (stream->failure()) {
        case DataStream::Failure::TooLong:
            rejectWith(413, true);
            break;
        case DataStream::Failure::BadInput:
            rejectWith(400, true);
            break;
        default:
            rejectWith(400);
            break;
        }
    });
}

} // namespace vesk
