// SPDX-License-Identifier: MIT
#include "tests/support/MuxFraming.h"

#include <vesk/HttpRequest.h>
#include <vesk/Logger.h>

#include "internal/Connection.h"
#include "internal/Exchange.h"
#include "internal/Status.h"

#include <QPointer>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>

#include <cstring>

namespace vesk::test {

using internal::ExchangeState;

// A stream's request body as the application's stream reads it: what its frames carried, to
// the frame of length 0.
class MuxFraming::Body : public QIODevice
{
public:
    explicit Body(QObject* parent) : QIODevice(parent)
    {
        // Unbuffered, so reads go straight to readData() and mBytes stays the only store of unread
        // payload; bytesAvailable() then counts no byte twice.
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return mBytes.size() + QIODevice::bytesAvailable(); }
    void feed(const QByteArray& bytes)
    {
        mBytes += bytes;
        Q_EMIT readyRead();
    }
    void finish()
    {
        // Set before the signal, so that a slot which reads at once gets the end of the stream and
        // not "nothing yet".
        mFinished = true;
        Q_EMIT readChannelFinished();
    }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        const qint64 n = std::min<qint64>(maxSize, mBytes.size());
        // 0 means that more may come, -1 that the body is over. Bytes fed before finish() are
        // still handed out first, because the flag only counts once mBytes is empty.
        if (n == 0)
            return mFinished ? -1 : 0;
        std::memcpy(data, mBytes.constData(), size_t(n));
        mBytes.remove(0, n);
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray mBytes;
    bool mFinished = false;
};

// A stream's response body as the application's stream writes it: each write goes out as a
// frame at once, and says so on the next pass, as a socket would.
class MuxFraming::Sink : public QIODevice
{
public:
    Sink(MuxFraming* framing, const ExchangeState* exchange, QObject* parent)
        : QIODevice(parent), mFraming(framing), mExchange(exchange)
    {
        open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 size) override
    {
        mFraming->sendData(mExchange, QByteArray(data, qsizetype(size)));
        const QPointer<QIODevice> self(this);
        // Queued because a slot on bytesWritten() often writes the next piece: emitted from here,
        // it would re-enter writeData() before this write had returned.
        QMetaObject::invokeMethod(
                this,
                [self, size]() {
                    if (self)
                        Q_EMIT self->bytesWritten(size);
                },
                Qt::QueuedConnection);
        return size;
    }

private:
    MuxFraming* mFraming;
    const ExchangeState* mExchange;
};

MuxFraming::MuxFraming(internal::Connection* connection) : Framing(connection) { }

QByteArray MuxFraming::frame(quint32 id, const QByteArray& payload, qint64 length)
{
    // -2 stands for "the payload's own size", since 0 and -1 have meanings on the wire. frame(3,
    // "abc") gives "3 3\nabc", frame(3, QByteArray(), -1) gives "3 -1\n".
    if (length == -2)
        length = payload.size();
    return QByteArray::number(id) + ' ' + QByteArray::number(length) + '\n' + payload;
}

void MuxFraming::read()
{
    QTcpSocket* socket = mConnection->socket();
    // mInput keeps an incomplete frame from one call to the next, so a frame may arrive in any
    // number of pieces.
    mInput += socket->readAll();
    while (mConnection->isOpen()) {
        const qsizetype lineEnd = mInput.indexOf('\n');
        if (lineEnd < 0) {
            // Bounds what a client can make the server hold without ever sending a newline. The
            // longest valid line without leading zeros has 16 characters: ten digits of id, a
            // space and "65536".
            if (mInput.size() > 32)
                protocolError(QStringLiteral("frame line too long"));
            return;
        }
        const QList<QByteArray> fields = mInput.left(lineEnd).split(' ');
        bool idOk = false;
        bool lengthOk = false;
        const quint32 id = fields.value(0).toUInt(&idOk);
        const qint64 length = fields.value(1).toLongLong(&lengthOk);
        // Id 0 is refused because mHighestId starts at 0: onFrame() would take it for an ended
        // stream. Negative lengths are refused too, as only the server sends resets.
        if (fields.size() != 2 || !idOk || id == 0 || !lengthOk || length < 0
            || length > maxPayload) {
            protocolError(QStringLiteral("bad frame line"));
            return;
        }
        // The frame line stays in mInput and is parsed again on the next call; nothing is consumed
        // until the whole payload is there.
        if (mInput.size() < lineEnd + 1 + length)
            return;
        const QByteArray payload = mInput.mid(lineEnd + 1, qsizetype(length));
        mInput.remove(0, lineEnd + 1 + qsizetype(length));
        onFrame(id, payload, length == 0);
    }
}

void MuxFraming::onFrame(quint32 id, const QByteArray& payload, bool end)
{
    // Skipped ids count as ended too: once stream 5 has opened, a frame for an unknown stream 3 is
    // dropped even if 3 was never used.
    const auto it = mStreams.constFind(id);
    if (it == mStreams.cend()) {
        // A stream that ended, or was reset: what its client still sends is dropped.
        if (id <= mHighestId)
            return;
        mHighestId = id;
        if (end || !openStream(id, payload))
            protocolError(QStringLiteral("a stream must open with its head"));
        return;
    }
    if (end)
        it->body->finish();
    else
        it->body->feed(payload);
}

// The whole head must be in this one payload. It is checked before newExchange(), so a malformed
// one returns false without leaving an exchange behind.
bool MuxFraming::openStream(quint32 id, const QByteArray& head)
{
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() != 2 || !head.endsWith("\r\n\r\n"))
        return false;
    ExchangeState* ex = mConnection->newExchange();
    ex->httpMajor = 1;
    ex->httpMinor = 1;
    ex->keepAlive = true;
    static const QHash<QByteArray, http_method> methods = {
        { "GET", HTTP_GET }, { "HEAD", HTTP_HEAD },     { "POST", HTTP_POST },
        { "PUT", HTTP_PUT }, { "DELETE", HTTP_DELETE },
    };
    ex->method = methods.value(requestLine.at(0), HTTP_GET);
    const QUrl url(QString::fromUtf8(requestLine.at(1)));
    ex->data.mUrl = url;
    ex->data.mQuery = QUrlQuery(url);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            ex->data.mHeaders.insert(QString::fromUtf8(line.left(colon)),
                                     QString::fromUtf8(line.mid(colon + 1).trimmed()));
    }
    bool found = false;
    ex->contentLength =
            ex->findRequestHeader(QStringLiteral("Content-Length"), &found).toLongLong();
    ex->headComplete = true;
    ex->messageComplete = ex->contentLength == 0;
    ex->data.mDone = true;
    Stream stream;
    stream.exchange = ex;
    // The request object owns the body. The map holds a bare pointer, so the entry must go when
    // the exchange does, see exchangeDestroyed().
    stream.body = new Body(ex->q);
    mStreams.insert(id, stream);
    mIds.insert(ex, id);
    // Last, because the calls that follow for this exchange, such as requestBody() and
    // responseBody(), find their stream through both maps.
    mConnection->handOver(ex);
    return true;
}

// Frames of length 0 end a stream, of length -1 reset it.
void MuxFraming::endStream(ExchangeState* exchange, qint64 length)
{
    // The id is read and the frame queued before endExchange(), while the exchange is still
    // mapped.
    const quint32 id = mIds.value(exchange);
    mConnection->queue(frame(id, QByteArray(), length));
    mConnection->endExchange(exchange);
}

void MuxFraming::protocolError(const QString& what)
{
    if (Logger* logger = mConnection->serverLogger())
        logger->warning(QStringLiteral("multiplexing: %1").arg(what));
    // abort() discards whatever the socket has not written yet, so queued output is flushed first.
    mConnection->flush();
    mConnection->socket()->abort();
}

void MuxFraming::outputResumed()
{
    mConnection->postRead();
}

void MuxFraming::stopIfIdle()
{
    // Unlike abort(), close() still lets the socket write its pending data.
    if (mStreams.isEmpty())
        mConnection->socket()->close();
}

void MuxFraming::sendData(const ExchangeState* exchange, const QByteArray& bytes)
{
    mConnection->sendNow(frame(mIds.value(exchange), bytes));
}

void MuxFraming::queueResponse(ExchangeState* exchange, const QByteArray& bytes)
{
    mConnection->queue(frame(mIds.value(exchange), bytes));
}

void MuxFraming::sendNow(ExchangeState* exchange, const QByteArray& bytes)
{
    sendData(exchange, bytes);
}

void MuxFraming::sendContinue(ExchangeState* exchange, const QString&)
{
    exchange->continueSent = true;
}

QIODevice* MuxFraming::responseBody(ExchangeState* exchange)
{
    // operator[] would insert an empty entry for an unknown id, so the exchange must have an open
    // stream. The sink is made on the first call and shared by later ones.
    Stream& stream = mStreams[mIds.value(exchange)];
    if (!stream.sink)
        stream.sink = new Sink(this, exchange, exchange->q);
    return stream.sink;
}

QIODevice* MuxFraming::requestBody(ExchangeState* exchange, qint64, QObject*, bool* decoded)
{
    *decoded = true;
    // The payload has already been taken out of its frames, hence decoded. The device belongs to
    // the request object, so the parent passed in is not used.
    return mStreams.value(mIds.value(exchange)).body;
}

void MuxFraming::requestBodyEnded(ExchangeState* exchange, QIODevice*, bool failed)
{
    if (!failed)
        exchange->bodyReceived = true;
}

void MuxFraming::responseComplete(ExchangeState* exchange)
{
    if (serves(exchange))
        endStream(exchange, 0);
}

void MuxFraming::endWithResponse(ExchangeState*) { }

void MuxFraming::responseBroken(ExchangeState* exchange)
{
    // Length -1 instead of 0 lets the client tell a truncated response from a complete one.
    if (serves(exchange))
        endStream(exchange, -1);
}

void MuxFraming::refuse(ExchangeState* exchange, int status, bool)
{
    // Once part of a response is out, an error response would land in the middle of it, so none is
    // sent.
    if (serves(exchange) && !exchange->responseStarted) {
        queueResponse(exchange, internal::errorResponse(status, QString()));
        endStream(exchange, 0);
    }
    exchange->q->deleteLater();
}

// A stream whose exchange goes before its response ended is reset; the others go on.
void MuxFraming::exchangeDestroyed(ExchangeState* exchange)
{
    mConnection->forget(exchange);
    if (serves(exchange))
        mConnection->queue(frame(mIds.value(exchange), QByteArray(), -1));
    // The order matters: the key comes from mIds. With the exchange removed there first, value()
    // would give 0, the stream would stay in mStreams and the check for an empty map below would
    // never hold.
    mStreams.remove(mIds.value(exchange));
    mIds.remove(exchange);
    // The client left and the last of its exchanges went: so does the socket, and with it the
    // connection.
    QTcpSocket* socket = mConnection->socket();
    // While the client is still connected the socket stays, even with no streams, so that it can
    // open new ones.
    if (mStreams.isEmpty() && socket->state() == QAbstractSocket::UnconnectedState)
        socket->deleteLater();
}

} // namespace vesk::test
