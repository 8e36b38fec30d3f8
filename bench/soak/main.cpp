// SPDX-License-Identifier: MIT
// Soak: vesk-soak [--sequential N] [--concurrent C] [--per-client M] [--max-seconds S]
// One server and its clients in one process on 127.0.0.1, every request on a new connection.
// First one client sends N requests one after the other, then C clients send M requests each
// at the same time; everything stops after S seconds at the latest. The mix: GET /hello (one-shot
// answer), POST /echo with a 1000-byte body (streamed in, echoed back) and every 100th a
// GET /file of 64 KiB (streamed out). Reports requests answered, the resident memory after a
// warm-up and at the end, and the request and socket objects still alive. Exits non-zero if a
// request went unanswered or wrong, an object is left, or memory grew by more than 8 MiB.
#include <vesk/AbstractServer.h>
#include <vesk/DataStream.h>
#include <vesk/HttpRequest.h>
#include <vesk/Logger.h>

#include <QBuffer>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;

const QByteArray fileBody(64 * KiB, 'f');
const QByteArray echoBody(1000, 'e');

class SoakServer : public vesk::AbstractServer
{
public:
    bool newHttpConnection(vesk::HttpRequest* request) override
    {
        const QString path = request->url().path();
        if (path == QLatin1String("/echo")) {
            auto* body = new QBuffer(request);
            body->open(QIODevice::WriteOnly);
            vesk::DataStream* in =
                    request->createDataStreamFromClient(body, request->contentLength(), 64 * KiB);
            connect(in, &vesk::DataStream::signalDone, request, [request, body]() {
                request->write(200, body->data(), QStringLiteral("application/octet-stream"));
                request->deleteLater();
            });
        } else if (path == QLatin1String("/file")) {
            auto* file = new QBuffer(request);
            file->setData(fileBody);
            file->open(QIODevice::ReadOnly);
            vesk::DataStream* out = request->createDataStreamToClient(
                    200, QStringLiteral("application/octet-stream"), file, file->size(), 64 * KiB);
            connect(out, &vesk::DataStream::signalDone, request, &QObject::deleteLater);
        } else {
            request->write(200, QByteArrayLiteral("hello"), QStringLiteral("text/plain"));
            request->deleteLater();
        }
        return true;
    }
    QTcpServer* tcpServer() const
    {
        return findChild<QTcpServer*>(QString(), Qt::FindDirectChildrenOnly);
    }
};

// tests/robustness/robustness.h has the same helper, but that header brings QtTest and the
// tests' own support header with it, and the benchmarks build without the tests
// (VESK_BUILD_TESTS=OFF): a copy of twelve lines costs less than that dependency.
qint64 residentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * KiB;
    }
    return -1;
}

struct Tally
{
    qint64 sent = 0;
    qint64 answered = 0;
    qint64 wrong = 0;
    bool stopping = false;
    int active = 0;
};

/** One client: a request on a new connection, checked once the server closes, then the next. */
class Client : public QObject
{
public:
    Client(quint16 port, Tally* tally, qint64 requests, QObject* parent)
        : QObject(parent), mPort(port), mTally(tally), mLeft(requests)
    { }

    void next()
    {
        if (mTally->stopping || mLeft == 0) {
            --mTally->active;
            return;
        }
        --mLeft;
        const qint64 n = mTally->sent++;
        QByteArray request;
        if (n % 100 == 99) {
            request = "GET /file HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            mExpected = fileBody;
        } else if (n % 10 == 5) {
            request = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                    + QByteArray::number(echoBody.size()) + "\r\n\r\n" + echoBody;
            mExpected = echoBody;
        } else {
            request = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            mExpected = QByteArrayLiteral("hello");
        }
        mResponse.clear();
        auto* socket = new QTcpSocket(this);
        connect(socket, &QTcpSocket::connected, socket,
                [socket, request]() { socket->write(request); });
        connect(socket, &QTcpSocket::readyRead, socket,
                [this, socket]() { mResponse += socket->readAll(); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket]() {
            mResponse += socket->readAll();
            finish(socket);
        });
        connect(socket, &QTcpSocket::errorOccurred, this, [this, socket]() {
            // The server's close arrives as RemoteHostClosedError before disconnected.
            if (socket->error() != QAbstractSocket::RemoteHostClosedError)
                finish(socket);
        });
        socket->connectToHost(QHostAddress::LocalHost, mPort);
    }

private:
    void finish(QTcpSocket* socket)
    {
        if (socket->property("finished").toBool())
            return;
        socket->setProperty("finished", true);
        const bool ok = mResponse.startsWith("HTTP/1.1 200 OK\r\n")
                && mResponse.endsWith("\r\n\r\n" + mExpected);
        if (ok)
            ++mTally->answered;
        else
            ++mTally->wrong;
        socket->deleteLater();
        QTimer::singleShot(0, this, [this]() { next(); });
    }

    quint16 mPort;
    Tally* mTally;
    qint64 mLeft;
    QByteArray mExpected;
    QByteArray mResponse;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption sequentialOption(QStringLiteral("sequential"),
                                              QStringLiteral("Sequential requests."),
                                              QStringLiteral("N"), QStringLiteral("100000"));
    const QCommandLineOption concurrentOption(QStringLiteral("concurrent"),
                                              QStringLiteral("Clients alongside."),
                                              QStringLiteral("C"), QStringLiteral("50"));
    const QCommandLineOption perClientOption(QStringLiteral("per-client"),
                                             QStringLiteral("Requests of each concurrent client."),
                                             QStringLiteral("M"), QStringLiteral("1000"));
    const QCommandLineOption maxSecondsOption(QStringLiteral("max-seconds"),
                                              QStringLiteral("Time cap."), QStringLiteral("S"),
                                              QStringLiteral("120"));
    parser.addOption(sequentialOption);
    parser.addOption(concurrentOption);
    parser.addOption(perClientOption);
    parser.addOption(maxSecondsOption);
    parser.process(app);
    const qint64 sequential = parser.value(sequentialOption).toLongLong();
    const int concurrent = parser.value(concurrentOption).toInt();
    const qint64 perClient = parser.value(perClientOption).toLongLong();
    const int maxSeconds = parser.value(maxSecondsOption).toInt();

    SoakServer server;
    // A trace line per step of each of some 150000 requests would be most of the work here.
    vesk::ServerSettings settings;
    settings.logLevel = vesk::LogLevel::None;
    server.setSettings(settings);
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        std::fprintf(stderr, "cannot listen\n");
        return 2;
    }
    const quint16 port = server.serverPort();

    const auto liveRequests = [&]() { return server.findChildren<vesk::HttpRequest*>().size(); };
    const auto liveSockets = [&]() {
        return server.tcpServer()->findChildren<QTcpSocket*>().size();
    };
    const auto runUntil = [](const std::function<bool()>& done, int msec) {
        QTimer tick; // wakes the loop up when nothing else does
        tick.start(10);
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < msec)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    };

    // Warm-up: allocator, Qt caches, the first connections.
    Tally warm;
    warm.active = 1;
    Client warmClient(port, &warm, 2000, nullptr);
    warmClient.next();
    runUntil([&]() { return warm.active == 0; }, 30000);
    runUntil([&]() { return liveRequests() == 0 && liveSockets() == 0; }, 2000);
    const qint64 startResident = residentBytes();

    Tally tally;
    QObject clients;
    QTimer::singleShot(maxSeconds * 1000, &clients, [&]() { tally.stopping = true; });
    QElapsedTimer elapsed;
    elapsed.start();
    qint64 peakResident = startResident;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, &clients,
                     [&]() { peakResident = std::max(peakResident, residentBytes()); });
    sampler.start(500);

    tally.active = 1;
    (new Client(port, &tally, sequential, &clients))->next();
    runUntil([&]() { return tally.active == 0; }, (maxSeconds + 10) * 1000);
    const qint64 sequentialSent = tally.sent;
    const double sequentialSeconds = double(elapsed.elapsed()) / 1000;

    tally.active = concurrent;
    for (int i = 0; i < concurrent; ++i)
        (new Client(port, &tally, perClient, &clients))->next();
    runUntil([&]() { return tally.active == 0; }, (maxSeconds + 10) * 1000);
    const double seconds = double(elapsed.elapsed()) / 1000;
    sampler.stop();
    runUntil([&]() { return liveRequests() == 0 && liveSockets() == 0; }, 5000);
    // Let the clients' deferred deletions run too.
    runUntil([]() { return false; }, 200);
    const qint64 endResident = residentBytes();
    const qsizetype requestsLeft = liveRequests();
    const qsizetype socketsLeft = liveSockets();

    std::printf("soak: %lld sequential requests in %.1f s, then %d clients at once\n",
                sequentialSent, sequentialSeconds, concurrent);
    std::printf("soak: %lld requests sent in %.1f s (%.0f/s), %lld answered, %lld wrong or "
                "unanswered%s\n",
                tally.sent, seconds, double(tally.sent) / seconds, tally.answered,
                tally.sent - tally.answered, tally.stopping ? " (time cap reached)" : "");
    std::printf("soak: resident memory %.1f MiB after warm-up, %.1f MiB peak, %.1f MiB at the "
                "end (%+.1f MiB)\n",
                double(startResident) / MiB, double(peakResident) / MiB, double(endResident) / MiB,
                double(endResident - startResident) / MiB);
    std::printf("soak: live request objects %lld, live socket objects %lld\n", qint64(requestsLeft),
                qint64(socketsLeft));

    const bool ok = !tally.stopping && tally.sent == sequential + concurrent * perClient
            && tally.answered == tally.sent && requestsLeft == 0 && socketsLeft == 0
            && endResident - startResident < 8 * MiB;
    std::printf("soak: %s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
