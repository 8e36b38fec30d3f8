// SPDX-License-Identifier: MIT
// libFuzzer target: real requests of a real server, driven through a loopback connection.
//
// An input is read as:
//   byte 0   the application's answer (low 3 bits, see Answer) and the stream buffer size
//            (16 << (high nibble % 13) bytes);
//   byte 1   k = low 3 bits: number of cuts; bit 3: the client resets instead of closing;
//            bits 4-5: how the announced download size relates to the source (see Mismatch);
//            bit 6: the server runs with limits (error statuses, small head, target and body
//            limits, short timeouts, hand-over at the head); bit 7: uploads are read as bodies
//            of unknown length with an upper bound;
//   2k bytes k cut offsets, little-endian 16-bit, taken modulo the payload size + 1;
//   the rest the bytes the client sends, in packets cut at those offsets.
// After the last packet the client goes, and the event loop runs until the request and its
// socket are gone or a short bound passes. Any broken invariant aborts.
#include <vesk/AbstractServer.h>
#include <vesk/DataStream.h>
#include <vesk/HttpRequest.h>
#include <vesk/Logger.h>

#include "silentlogger.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <sys/socket.h>

namespace {

// How long the loop may take to end a connection after its client went.
constexpr qint64 endBoundMsec = 3000;
// How long the client waits for progress of the exchange before it goes, and at most.
constexpr qint64 settleMsec = 5;
constexpr qint64 settleBoundMsec = 300;
// The longest a single turn of the event loop may take.
constexpr qint64 stallBoundMsec = 250;

[[noreturn]] void violated(const char* what)
{
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
}

enum class Answer { Keep, Write, WriteJson, Upload, Download, DeleteLater, Delete, Count };
enum class Mismatch { Exact, Longer, Shorter, Zero };

/** What the application does for the current input, and the devices its streams use. */
struct Exchange
{
    Answer answer = Answer::Keep;
    qint64 bufferSize = 4096;
    Mismatch mismatch = Mismatch::Exact;
    bool unknownLength = false;
    QByteArray sink;
    QBuffer sinkDevice;
    QBuffer sourceDevice;
    int handOvers = 0;
    bool upgraded = false;
};

class FuzzServer : public vesk::AbstractServer
{
public:
    FuzzServer()
        : mWebSockets(
                new QWebSocketServer(QStringLiteral("fuzz"), QWebSocketServer::NonSecureMode, this))
    {
        connect(mWebSockets, &QWebSocketServer::newConnection, this, [this]() {
            while (QWebSocket* ws = mWebSockets->nextPendingConnection()) {
                ws->setParent(this);
                connect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
            }
        });
        if (!listen(0, QHostAddress::LocalHost))
            violated("cannot listen");
    }

    QTcpServer* tcpServer() const
    {
        return findChild<QTcpServer*>(QString(), Qt::FindDirectChildrenOnly);
    }

    bool newHttpConnection(vesk::HttpRequest* request) override
    {
        Exchange* x = exchange;
        if (!x)
            violated("hand-over outside an exchange");
        if (++x->handOvers > 1)
            violated("more than one hand-over on one connection");
        if (request->contentLength() < 0)
            violated("negative contentLength()");
        switch (x->answer) {
        case Answer::Keep:
        case Answer::Count:
            break;
        case Answer::Write:
            request->write(200, QByteArrayLiteral("ok"), QStringLiteral("text/plain"));
            request->deleteLater();
            break;
        case Answer::WriteJson: {
            QJsonObject headers;
            const auto& map = request->requestHeaders();
            for (auto it = map.cbegin(); it != map.cend(); ++it)
                headers.insert(it.key(), it.value());
            request->addHeader(QStringLiteral("X-Request"), request->toString());
            request->write(200,
                           QJsonObject{ { QStringLiteral("url"), request->url().toString() },
                                        { QStringLiteral("headers"), headers },
                                        { QStringLiteral("query"), request->query().toString() } });
            break;
        }
        case Answer::Upload: {
            x->sinkDevice.setBuffer(&x->sink);
            x->sinkDevice.open(QIODevice::WriteOnly);
            vesk::DataStream* stream = x->unknownLength
                    ? request->createDataStreamFromClient(&x->sinkDevice, -1, x->bufferSize, 30000)
                    : request->createDataStreamFromClient(&x->sinkDevice, request->contentLength(),
                                                          x->bufferSize);
            QPointer<vesk::HttpRequest> guarded(request);
            connect(stream, &vesk::DataStream::signalDone, this, [guarded]() {
                if (!guarded)
                    violated("signalDone after its request was gone");
                guarded->write(200, QByteArrayLiteral("stored"), QStringLiteral("text/plain"));
                guarded->deleteLater();
            });
            break;
        }
        case Answer::Download: {
            x->sourceDevice.setData(QByteArray(64 * 1024, 'b'));
            x->sourceDevice.open(QIODevice::ReadOnly);
            qint64 size = x->sourceDevice.size();
            if (x->mismatch == Mismatch::Longer)
                size += 100;
            else if (x->mismatch == Mismatch::Shorter)
                size /= 2;
            else if (x->mismatch == Mismatch::Zero)
                size = 0;
            request->createDataStreamToClient(200, QStringLiteral("application/octet-stream"),
                                              &x->sourceDevice, size, x->bufferSize);
            break;
        }
        case Answer::DeleteLater:
            request->deleteLater();
            break;
        case Answer::Delete:
            // Allowed: the request touches nothing of itself after signalReady.
            delete request;
            break;
        }
        return true;
    }

    QWebSocketServer* webSocketServer() const override
    {
        if (!exchange || ++exchange->handOvers > 1)
            violated("more than one hand-over on one connection");
        exchange->upgraded = true;
        return mWebSockets;
    }

    vesk::LoggerFactory* createLoggerFactory() override { return new SilentLoggerFactory(this); }

    Exchange* exchange = nullptr;

private:
    QWebSocketServer* mWebSockets;
};

/** Measures the longest time between two ticks of a 1 ms timer: a stalled loop shows there. */
class StallMeter : public QObject
{
public:
    StallMeter() : mTimer(this)
    {
        mTimer.setTimerType(Qt::PreciseTimer);
        mTimer.setInterval(1);
        connect(&mTimer, &QTimer::timeout, this,
                [this]() { mLongest = std::max(mLongest, mClock.restart()); });
    }
    void start()
    {
        mLongest = 0;
        mClock.start();
        mTimer.start();
    }
    qint64 stop()
    {
        mTimer.stop();
        return std::max(mLongest, mClock.elapsed());
    }

private:
    QTimer mTimer;
    QElapsedTimer mClock;
    qint64 mLongest = 0;
};

FuzzServer* server = nullptr;
bool verbose = false;
StallMeter* stallMeter = nullptr;

void silence(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    // The library's own notices and Qt's warnings are expected noise here.
    if (type == QtCriticalMsg || type == QtFatalMsg || verbose)
        std::fprintf(stderr, "%s\n", qPrintable(text));
}

template <typename Condition>
bool runUntil(Condition condition, qint64 boundMsec)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > boundMsec)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

bool connectionsGone()
{
    return server->findChildren<vesk::HttpRequest*>().isEmpty()
            && server->tcpServer()->findChildren<QTcpSocket*>().isEmpty();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // VESK_FUZZ_VERBOSE=1 prints a line per input: what happened to it.
    verbose = qEnvironmentVariableIsSet("VESK_FUZZ_VERBOSE");
    qInstallMessageHandler(&silence);
    new QCoreApplication(*argc, *argv);
    server = new FuzzServer;
    stallMeter = new StallMeter;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    auto exchange = std::make_unique<Exchange>();
    exchange->answer = Answer(data[0] % 8 % int(Answer::Count));
    exchange->bufferSize = qint64(16) << ((data[0] >> 4) % 13);
    const size_t cutCount = data[1] & 0x07;
    const bool reset = data[1] & 0x08;
    exchange->mismatch = Mismatch((data[1] >> 4) & 0x03);
    exchange->unknownLength = data[1] & 0x80;
    vesk::ServerSettings settings;
    if (data[1] & 0x40) {
        settings.errorStatuses = true;
        settings.maxHeadBytes = 2048;
        settings.maxTargetLength = 256;
        settings.maxBodyBytes = 50000;
        settings.headTimeoutMsec = 100;
        settings.stallTimeoutMsec = 100;
        settings.handOverAtHead = true;
    }
    server->setSettings(settings);
    size_t offset = 2;
    std::vector<size_t> rawCuts;
    for (size_t i = 0; i < cutCount && offset + 2 <= size; ++i, offset += 2)
        rawCuts.push_back(size_t(data[offset]) | size_t(data[offset + 1]) << 8);
    const QByteArray payload(reinterpret_cast<const char*>(data + offset),
                             qsizetype(size - offset));
    std::vector<qsizetype> cuts;
    for (size_t cut : rawCuts)
        cuts.push_back(qsizetype(cut % size_t(payload.size() + 1)));
    std::sort(cuts.begin(), cuts.end());
    cuts.push_back(payload.size());

    if (!connectionsGone())
        violated("connections left over from an earlier input");
    server->exchange = exchange.get();
    qint64 received = 0;
    stallMeter->start();
    {
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server->tcpServer()->serverPort());
        if (!runUntil([&]() { return client.state() == QAbstractSocket::ConnectedState; }, 2000))
            violated("cannot connect");
        if (!runUntil([]() { return !server->findChildren<vesk::HttpRequest*>().isEmpty(); }, 2000))
            violated("connection not accepted");
        qsizetype from = 0;
        for (qsizetype to : cuts) {
            if (to > from) {
                client.write(payload.mid(from, to - from));
                // Each packet is read by the server before the next one is sent.
                runUntil([&]() { return client.bytesToWrite() == 0; }, 1000);
                QCoreApplication::processEvents();
                QCoreApplication::processEvents();
            }
            from = to;
        }
        // Lets the server get on with the exchange while the client is still there, until
        // nothing has moved for a few milliseconds: a client that closes at once would have its
        // request end before any stream delivered a byte.
        qint64 progress = -1;
        QElapsedTimer quiet;
        quiet.start();
        runUntil(
                [&]() {
                    const qint64 now = exchange->sink.size() + client.bytesAvailable();
                    if (now != progress) {
                        progress = now;
                        quiet.restart();
                    }
                    // A handed-over WebSocket answers its handshake on a later turn.
                    const bool awaitingHandshake = exchange->upgraded && now == 0;
                    return !awaitingHandshake
                            && (connectionsGone() || quiet.elapsed() >= settleMsec);
                },
                settleBoundMsec);
        received = client.bytesAvailable();
        if (reset) {
            const linger option{ 1, 0 };
            ::setsockopt(int(client.socketDescriptor()), SOL_SOCKET, SO_LINGER, &option,
                         sizeof option);
            client.abort();
        } else {
            client.disconnectFromHost();
            runUntil([&]() { return client.state() == QAbstractSocket::UnconnectedState; },
                     endBoundMsec);
            client.abort();
        }
    }
    if (!runUntil(&connectionsGone, endBoundMsec))
        violated("a request or its socket outlived its client");
    // Deferred deletions of WebSocket objects and streams run here.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const qint64 stall = stallMeter->stop();
    server->exchange = nullptr;
    if (verbose) {
        std::fprintf(stderr,
                     "answer %d, %zu packets, %d hand-overs, %lld bytes stored, %lld bytes "
                     "received, longest loop turn %lld ms\n",
                     int(exchange->answer), cuts.size(), exchange->handOvers,
                     static_cast<long long>(exchange->sink.size()),
                     static_cast<long long>(received), static_cast<long long>(stall));
    }
    if (stall > stallBoundMsec) {
        std::fprintf(stderr, "event loop stalled for %lld ms\n", static_cast<long long>(stall));
        violated("event loop stalled");
    }
    return 0;
}
