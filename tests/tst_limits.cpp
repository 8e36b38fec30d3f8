// SPDX-License-Identifier: MIT
// Safe on a network: limits answered with statuses, timeouts, connection caps, refusal at the
// head, upgrades refused before the handshake, graceful stop.
#include <vesk/AbstractServer.h>

#include "internal/Deadlines.h"
#include "testsupport.h"

#include <vesk/DataStream.h>
#include <vesk/HttpRequest.h>

#include <QAbstractEventDispatcher>
#include <QBuffer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vesk;
using namespace vesk::test;

namespace {

/** A TestServer whose upgrades pass through an optional filter. */
class FilteringServer : public TestServer
{
public:
    using TestServer::TestServer;
    bool acceptWebSocket(HttpRequest* request) override
    {
        return upgradeFilter ? upgradeFilter(request) : true;
    }
    std::function<bool(HttpRequest*)> upgradeFilter;
};

void answerOk(HttpRequest* req)
{
    req->write(200, "ok", QStringLiteral("text/plain"));
    req->deleteLater();
}

QByteArray statusLine(const QByteArray& response)
{
    return response.left(response.indexOf("\r\n"));
}

/**
 * A client on a plain descriptor: unlike a QTcpSocket it neither closes when the server shuts
 * its side down nor reads unless told, and it can keep sending after that.
 */
class RawClient
{
public:
    explicit RawClient(quint16 port)
    {
        mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        mConnected =
                mFd >= 0 && ::connect(mFd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
        if (mConnected)
            ::fcntl(mFd, F_SETFL, O_NONBLOCK);
    }
    ~RawClient() { ::close(mFd); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool isConnected() const { return mConnected; }
    /** Sends what the kernel takes now; the rest is dropped. */
    qint64 send(const QByteArray& bytes)
    {
        return ::send(mFd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
    }
    /** Reads what has arrived; true once the server's end of sending has been read. */
    bool readAvailable()
    {
        char buffer[16384];
        ssize_t n;
        while ((n = ::recv(mFd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            received.append(buffer, qsizetype(n));
        if (n == 0)
            mEnded = true;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            error = errno;
        return mEnded;
    }

    QByteArray received;
    int error = 0; // of the last read that failed

private:
    int mFd = -1;
    bool mConnected = false;
    bool mEnded = false;
};

/** Owns a connection's deadlines the way a connection does, and records what its timer finds. */
class DeadlineOwner : public QObject
{
public:
    vesk::internal::Deadlines deadlines;
    int early = 0; // timer events with nothing due
    int expired = 0;
    QElapsedTimer sinceProgress;

protected:
    void timerEvent(QTimerEvent* event) override
    {
        if (!deadlines.owns(event->timerId()))
            return;
        if (deadlines.takeExpired(this) == vesk::internal::Deadlines::KindCount)
            ++early;
        else
            ++expired;
    }
};

} // namespace

class tst_Limits : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // First: later tests use WebSockets, which load the TLS backend themselves.
    void loadsNoTlsBackendWithoutTls();
    void answersRefusalsWithStatus_data();
    void answersRefusalsWithStatus();
    void closesBareWithoutStatuses();
    void deliversRefusalToSendingClient();
    void timesOutIncompleteHead();
    void endsStalledExchange_data();
    void endsStalledExchange();
    void neverCutsSlowProgress();
    void resetsClientThatNeverReads();
    void movesStallWithoutRestartingTimer();
    void measuresStallFromLastBodyByte_data();
    void measuresStallFromLastBodyByte();
    void capsConnections_data();
    void capsConnections();
    void refusalsLockOutNobody();
    void boundsGracefulClose_data();
    void boundsGracefulClose();
    void waitsForSlowApplication_data();
    void waitsForSlowApplication();
    void countsUpgradedConnectionsTowardCaps_data();
    void countsUpgradedConnectionsTowardCaps();
    void handsOverAtHead_data();
    void handsOverAtHead();
    void refusesUpgradeBeforeHandshake();
    void stopsGracefully();
    void abortsAllConnections();
    void costsNoTimerWithoutLimits();
    void timesOutTricklingHead_data();
    void timesOutTricklingHead();
    void countsHeadAcrossReads_data();
    void countsHeadAcrossReads();
    void abortsWhatOutlastsTheGrace_data();
    void abortsWhatOutlastsTheGrace();
    void spellsNoLimitOneWay_data();
    void spellsNoLimitOneWay();
};

void tst_Limits::answersRefusalsWithStatus_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("status");
    QTest::newRow("malformed head")
            << QByteArray("BREW / HTTP/1.1\r\n\r\n") << QByteArray("HTTP/1.1 400 Bad Request");
    QTest::newRow("bad content-length")
            << QByteArray("POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n")
            << QByteArray("HTTP/1.1 400 Bad Request");
    QTest::newRow("head above the limit")
            << QByteArray("GET / HTTP/1.1\r\nX-Pad: " + QByteArray(3000, 'p') + "\r\n\r\n")
            << QByteArray("HTTP/1.1 431 Request Header Fields Too Large");
    QTest::newRow("head above the parser's limit")
            << QByteArray("GET / HTTP/1.1\r\n" + QByteArray(90 * 1024, 'h'))
            << QByteArray("HTTP/1.1 431 Request Header Fields Too Large");
    QTest::newRow("target above the limit")
            << QByteArray("GET /" + QByteArray(300, 't') + " HTTP/1.1\r\n\r\n")
            << QByteArray("HTTP/1.1 414 URI Too Long");
    QTest::newRow("content-length with transfer-encoding")
            << QByteArray("POST / HTTP/1.1\r\nContent-Length: 5\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
            << QByteArray("HTTP/1.1 400 Bad Request");
    QTest::newRow("http/2.0") << QByteArray("GET / HTTP/2.0\r\n\r\n")
                              << QByteArray("HTTP/1.1 505 HTTP Version Not Supported");
    QTest::newRow("body above the limit, expecting 100")
            << QByteArray("PUT / HTTP/1.1\r\nContent-Length: 1001\r\nExpect: 100-continue\r\n\r\n")
            << QByteArray("HTTP/1.1 413 Content Too Large");
}

void tst_Limits::answersRefusalsWithStatus()
{
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, status);
    TestServer server(answerOk);
    ServerSettings settings;
    settings.errorStatuses = true;
    settings.maxHeadBytes = 2048;
    settings.maxTargetLength = 200;
    settings.maxBodyBytes = 1000;
    if (raw.size() > 80 * 1024)
        settings.maxHeadBytes = 0;
    server.setSettings(settings);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write(raw);
    const QByteArray response = readUntilClosed(client);
    QCOMPARE(statusLine(response), status);
    QVERIFY(response.contains("\r\nConnection: close\r\n"));
    // The refusal is short, and nothing else came before it (no 100 Continue).
    QVERIFY(response.size() < 300);
    QCOMPARE(server.requests.size(), 0);
    // A parser fault is an error; a limit's refusal a warning that names the limit.
    QCOMPARE(server.logged(QStringLiteral("ERROR http parser error")).size()
                     + server.logged(QStringLiteral("ERROR slotReadyRead: invalid content length"))
                               .size()
                     + server.logged(QStringLiteral("WARNING request refused (")).size(),
             1);
}

void tst_Limits::closesBareWithoutStatuses()
{
    TestServer server(answerOk);
    ServerSettings settings;
    settings.maxBodyBytes = 10;
    server.setSettings(settings);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write("PUT / HTTP/1.1\r\nContent-Length: 11\r\n\r\n");
    QCOMPARE(readUntilClosed(client), QByteArray());
    QCOMPARE(server.requests.size(), 0);
}

// A client that sends its body after the refusal came, and only then reads, must still get the
// refusal: closing at once would make the kernel reset the connection and drop it.
void tst_Limits::deliversRefusalToSendingClient()
{
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    VESK_REQUIRE_TOOL(!python.isEmpty(), "python3 not installed");
    TestServer server(answerOk, TestServer::Log::Warnings);
    ServerSettings settings;
    settings.errorStatuses = true;
    settings.maxBodyBytes = 1024 * 1024;
    server.setSettings(settings);
    QProcess process;
    process.start(python,
                  { QStringLiteral("-c"),
                    QStringLiteral("import socket, time\n"
                                   "s = socket.create_connection(('127.0.0.1', %1))\n"
                                   "s.sendall(b'PUT /up HTTP/1.1\\r\\nContent-Length: 33554432"
                                   "\\r\\n\\r\\n')\n"
                                   "time.sleep(0.3)\n"
                                   "try:\n"
                                   "    s.sendall(b'x' * 33554432)\n"
                                   "except OSError:\n"
                                   "    pass\n"
                                   "d = b''\n"
                                   "try:\n"
                                   "    while True:\n"
                                   "        c = s.recv(65536)\n"
                                   "        if not c:\n"
                                   "            break\n"
                                   "        d += c\n"
                                   "except OSError as e:\n"
                                   "    print(e)\n"
                                   "print(d.split(b'\\r\\n')[0].decode(), end='')\n")
                            .arg(server.port()) });
    QTRY_COMPARE_WITH_TIMEOUT(process.state(), QProcess::NotRunning, 15000);
    QCOMPARE(process.readAllStandardOutput() + process.readAllStandardError(),
             QByteArray("HTTP/1.1 413 Content Too Large"));
}

void tst_Limits::timesOutIncompleteHead()
{
    TestServer server(answerOk);
    ServerSettings settings;
    settings.errorStatuses = true;
    settings.headTimeoutMsec = 300;
    server.setSettings(settings);
    QTcpSocket slow;
    QTcpSocket silent;
    QTcpSocket prompt;
    QVERIFY(connectClient(slow, server.port()));
    QVERIFY(connectClient(silent, server.port()));
    const qsizetype reads = server.reads();
    slow.write("GET / HTTP/1.1\r\nHost: x\r\n");
    // The prompt client comes while the slow one's head is half read.
    QTRY_VERIFY(server.reads() > reads);
    QVERIFY(connectClient(prompt, server.port()));
    prompt.write("GET / HTTP/1.1\r\n\r\n");
    QCOMPARE(statusLine(readUntilClosed(prompt)), QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(statusLine(readUntilClosed(slow)), QByteArray("HTTP/1.1 408 Request Timeout"));
    QCOMPARE(statusLine(readUntilClosed(silent)), QByteArray("HTTP/1.1 408 Request Timeout"));
    QCOMPARE(server.logged(QStringLiteral("WARNING head timeout")).size(), 2);
    QTRY_COMPARE(server.liveSockets(), 0);
}

void tst_Limits::endsStalledExchange_data()
{
    QTest::addColumn<bool>("upload");
    QTest::newRow("body stops arriving") << true;
    QTest::newRow("response not read") << false;
}

void tst_Limits::endsStalledExchange()
{
    QFETCH(bool, upload);
    QStringList outcomes;
    const QByteArray big(16 * 1024 * 1024, 'd');
    QBuffer source;
    source.setData(big);
    source.open(QIODevice::ReadOnly);
    QBuffer sink;
    sink.open(QIODevice::WriteOnly);
    TestServer server([&](HttpRequest* req) {
        DataStream* s = upload
                ? req->createDataStreamFromClient(&sink, req->contentLength(), 64 * 1024)
                : req->createDataStreamToClient(200, QStringLiteral("x/y"), &source, big.size(),
                                                256 * 1024);
        connect(s, &DataStream::signalFailed, &server,
                [&outcomes](const QString& reason) { outcomes.append(reason); });
    });
    ServerSettings settings;
    settings.errorStatuses = true;
    settings.stallTimeoutMsec = 300;
    server.setSettings(settings);
    QTcpSocket client;
    client.setReadBufferSize(4096);
    QVERIFY(connectClient(client, server.port()));
    if (upload)
        client.write("PUT /up HTTP/1.1\r\nContent-Length: 1000\r\n\r\n0123456789");
    else
        client.write("GET /big HTTP/1.1\r\n\r\n");
    QTRY_COMPARE(server.requests.size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(outcomes.size(), 1, 3000);
    QVERIFY(server.logged(QStringLiteral("WARNING stalled: no progress for 300 ms")).size() == 1);
    if (upload) {
        client.setReadBufferSize(0);
        QCOMPARE(statusLine(readUntilClosed(client)), QByteArray("HTTP/1.1 408 Request Timeout"));
    }
    QTRY_COMPARE(server.liveRequests(), 0);
}

// A transfer that moves, however slowly, outlives every timeout.
void tst_Limits::neverCutsSlowProgress()
{
    const QByteArray big(8 * 1024 * 1024, 's');
    QBuffer source;
    source.setData(big);
    source.open(QIODevice::ReadOnly);
    TestServer server([&](HttpRequest* req) {
        DataStream* s = req->createDataStreamToClient(200, QStringLiteral("x/y"), &source,
                                                      big.size(), 64 * 1024);
        connect(s, &DataStream::signalDone, req, &QObject::deleteLater);
    });
    ServerSettings settings;
    settings.errorStatuses = true;
    settings.headTimeoutMsec = 200;
    settings.stallTimeoutMsec = 200;
    server.setSettings(settings);
    QTcpSocket client;
    client.setReadBufferSize(16 * 1024);
    QVERIFY(connectClient(client, server.port()));
    client.write("GET /big HTTP/1.1\r\n\r\n");
    qint64 received = 0;
    QElapsedTimer timer;
    timer.start();
    // About 1.5 MB/s: several times longer than the timeouts.
    while (client.state() == QAbstractSocket::ConnectedState && timer.elapsed() < 20000) {
        QTest::qWait(10);
        received += client.read(16 * 1024).size();
    }
    received += client.readAll().size();
    QVERIFY(timer.elapsed() > 1000);
    const QByteArray head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 8388608\r\n"
                            "Content-Type: x/y\r\n\r\n";
    QCOMPARE(received, head.size() + big.size());
    QVERIFY(server.logged(QStringLiteral("WARNING stalled")).isEmpty());
}

// A client that reads nothing is reset at the stall timeout: the kernel drops what it still
// holds for it, instead of sending it on, after the server let go, to a client that reads a
// byte now and then.
void tst_Limits::resetsClientThatNeverReads()
{
    const QByteArray big(16 * 1024 * 1024, 'r');
    QBuffer source;
    source.setData(big);
    source.open(QIODevice::ReadOnly);
    TestServer server([&](HttpRequest* req) {
        req->createDataStreamToClient(200, QStringLiteral("x/y"), &source, big.size(), 256 * 1024);
    });
    ServerSettings settings;
    settings.stallTimeoutMsec = 300;
    server.setSettings(settings);
    RawClient client(server.port());
    QVERIFY(client.isConnected());
    client.send("GET /big HTTP/1.1\r\n\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(server.logged(QStringLiteral("WARNING stalled")).size(), 1, 5000);
    QTRY_VERIFY(client.readAvailable() || client.error != 0);
    QCOMPARE(client.error, ECONNRESET);
    QVERIFY(client.received.size() < big.size());
}

// Progress moves the stall deadline and leaves the timer alone: the timer fires at the deadline
// it was armed for, finds nothing due and is armed for the moved one. A timer restarted on every
// read would never fire while reads come.
void tst_Limits::movesStallWithoutRestartingTimer()
{
    DeadlineOwner owner;
    owner.deadlines.set(vesk::internal::Deadlines::Stall, 200, &owner);
    owner.sinceProgress.start();
    QTimer progress;
    connect(&progress, &QTimer::timeout, &owner, [&owner]() {
        owner.deadlines.push(vesk::internal::Deadlines::Stall, 200);
        owner.sinceProgress.start();
    });
    progress.start(20);
    QTRY_VERIFY_WITH_TIMEOUT(owner.early >= 2, 3000);
    QCOMPARE(owner.expired, 0);
    progress.stop();
    QTRY_COMPARE_WITH_TIMEOUT(owner.expired, 1, 3000);
    QVERIFY2(owner.sinceProgress.elapsed() >= 200,
             qPrintable(QString::number(owner.sinceProgress.elapsed())));
    // Cleared once expired: nothing fires again.
    QTest::qWait(50);
    QCOMPARE(owner.expired, 1);
}

void tst_Limits::measuresStallFromLastBodyByte_data()
{
    QTest::addColumn<int>("bytesSent");
    QTest::newRow("body trickles to its end") << 20;
    QTest::newRow("body stops halfway") << 10;
}

// A body that arrives a byte every 100 ms for twice the stall time is read to its end; one that
// stops is cut a stall time after its last byte, not after its first.
void tst_Limits::measuresStallFromLastBodyByte()
{
    QFETCH(int, bytesSent);
    const int total = 20;
    QBuffer sink;
    sink.open(QIODevice::WriteOnly);
    TestServer server([&sink](HttpRequest* req) {
        DataStream* s = req->createDataStreamFromClient(&sink, req->contentLength(), 64 * 1024);
        connect(s, &DataStream::signalDone, req, [req]() { answerOk(req); });
    });
    ServerSettings settings;
    settings.errorStatuses = true;
    settings.stallTimeoutMsec = 1000;
    server.setSettings(settings);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    // The request reaches the application with its first body byte.
    client.write("PUT /up HTTP/1.1\r\nContent-Length: " + QByteArray::number(total) + "\r\n\r\na");
    QTRY_COMPARE(server.requests.size(), 1);
    int sent = 1;
    QElapsedTimer sinceLast;
    sinceLast.start();
    QTimer trickle;
    connect(&trickle, &QTimer::timeout, &client, [&]() {
        if (sent < bytesSent && client.state() == QAbstractSocket::ConnectedState) {
            client.write(QByteArray(1, char('a' + sent++)));
            sinceLast.start();
        }
    });
    QSignalSpy closed(&client, &QTcpSocket::disconnected);
    QElapsedTimer since;
    since.start();
    trickle.start(100);
    QByteArray answer;
    QTRY_VERIFY_WITH_TIMEOUT((answer += client.readAll()).contains("\r\n\r\n"), 6000);
    const qint64 elapsed = since.elapsed();
    trickle.stop();
    if (bytesSent == total) {
        QCOMPARE(statusLine(answer), QByteArray("HTTP/1.1 200 OK"));
        QCOMPARE(sink.data(), QByteArray("abcdefghijklmnopqrst"));
        QVERIFY2(elapsed >= 1900, qPrintable(QString::number(elapsed)));
        QVERIFY(server.logged(QStringLiteral("WARNING stalled")).isEmpty());
    } else {
        QCOMPARE(statusLine(answer), QByteArray("HTTP/1.1 408 Request Timeout"));
        QCOMPARE(sent, bytesSent);
        const qint64 quiet = sinceLast.elapsed();
        QVERIFY2(quiet >= 900 && quiet < 2500, qPrintable(QString::number(quiet)));
        QCOMPARE(server.logged(QStringLiteral("WARNING stalled: no progress for 1000 ms")).size(),
                 1);
        QTRY_COMPARE(closed.size(), 1);
    }
}

void tst_Limits::capsConnections_data()
{
    QTest::addColumn<bool>("perAddress");
    QTest::addColumn<bool>("setLater");
    QTest::newRow("in total") << false << false;
    QTest::newRow("per address") << true << false;
    // The connections open before the caps were set count too.
    QTest::newRow("in total, set with connections open") << false << true;
    QTest::newRow("per address, set with connections open") << true << true;
}

void tst_Limits::capsConnections()
{
    QFETCH(bool, perAddress);
    QFETCH(bool, setLater);
    TestServer server(answerOk);
    ServerSettings settings;
    settings.errorStatuses = true;
    server.setSettings(settings);
    (perAddress ? settings.maxConnectionsPerAddress : settings.maxConnections) = 2;
    if (!setLater)
        server.setSettings(settings);
    QTcpSocket first;
    QTcpSocket second;
    QTcpSocket third;
    QVERIFY(connectClient(first, server.port()));
    QVERIFY(connectClient(second, server.port()));
    QTRY_COMPARE(server.connectionCount(), 2);
    if (setLater)
        server.setSettings(settings);
    QVERIFY(connectClient(third, server.port()));
    // Refused without its head being read: it never sends one.
    QCOMPARE(statusLine(readUntilClosed(third)),
             perAddress ? QByteArray("HTTP/1.1 429 Too Many Requests")
                        : QByteArray("HTTP/1.1 503 Service Unavailable"));
    first.write("GET / HTTP/1.1\r\n\r\n");
    QCOMPARE(statusLine(readUntilClosed(first)), QByteArray("HTTP/1.1 200 OK"));
    QTRY_COMPARE(server.connectionCount(), 1);
    // The place that was freed is taken again.
    QTcpSocket fourth;
    QVERIFY(connectClient(fourth, server.port()));
    fourth.write("GET / HTTP/1.1\r\n\r\n");
    QCOMPARE(statusLine(readUntilClosed(fourth)), QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(server.logged(QStringLiteral("WARNING connection refused")).size(), 1);
}

// 1,200 sockets from one address, refused and then kept closing by a byte every 1.5 s, once
// made a client from another address get 503 on 72 of 74 tries: refused connections counted
// toward the total while their close ran. A refused connection now counts toward nothing but
// its own close, which ends within a second however the client trickles, and only a few of one
// address close at a time: those beyond are aborted without an answer.
void tst_Limits::refusalsLockOutNobody()
{
    TestServer server(answerOk);
    ServerSettings settings;
    settings.errorStatuses = true;
    settings.maxConnections = 16;
    settings.maxConnectionsPerAddress = 4;
    server.setSettings(settings);
    // Plain descriptors: a QTcpSocket stops sending once the server has shut its side down.
    constexpr int count = 40;
    int flood[count];
    QByteArray received[count];
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(server.port());
    for (int& fd : flood) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(fd >= 0);
        QCOMPARE(::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
        QCOMPARE(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        ::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
    }
    const auto closeFlood = qScopeGuard([&flood]() {
        for (int fd : flood)
            ::close(fd);
    });
    // A header line every 200 ms, also after the server's answer: a client that never ends.
    QTimer trickle;
    connect(&trickle, &QTimer::timeout, &server, [&]() {
        for (int i = 0; i < count; ++i) {
            char buffer[4096];
            const ssize_t n = ::recv(flood[i], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                received[i].append(buffer, qsizetype(n));
            ::send(flood[i], "X: y\r\n", 6, MSG_NOSIGNAL);
        }
    });
    trickle.start(200);
    const auto refused = [&server]() {
        return server.logged(QStringLiteral("WARNING connection refused")).size()
                + server.logged(QStringLiteral("DEBUG connection refused without answer")).size();
    };
    QTRY_COMPARE(refused(), count - 4);
    for (int attempt = 0; attempt < 10; ++attempt) {
        QTcpSocket client;
        QVERIFY(connectClient(client, server.port()));
        client.write("GET / HTTP/1.1\r\n\r\n");
        QCOMPARE(statusLine(readUntilClosed(client)), QByteArray("HTTP/1.1 200 OK"));
    }
    // The refused ones end within a second however they trickle; the four served wait for
    // their heads.
    QTRY_COMPARE_WITH_TIMEOUT(server.liveSockets(), 4, 3000);
    trickle.stop();
    int answered = 0;
    for (const QByteArray& bytes : received)
        answered += bytes.startsWith("HTTP/1.1 429 Too Many Requests\r\n") ? 1 : 0;
    QVERIFY2(answered >= 1 && answered <= 8, qPrintable(QString::number(answered)));
    QCOMPARE(server.connectionCount(), 4);
}

void tst_Limits::boundsGracefulClose_data()
{
    QTest::addColumn<QString>("client");
    QTest::addColumn<int>("withinMsec");
    // Beyond 64 MiB dropped, long before the 10 s the close may last at most.
    QTest::newRow("keeps sending fast") << QStringLiteral("fast") << 5000;
    // A byte every 300 ms is never idle for 2 s: only the 10 s bound ends it.
    QTest::newRow("trickles") << QStringLiteral("trickle") << 14000;
    // Idle for 2 s: done, long before the 10 s.
    QTest::newRow("neither reads nor sends") << QStringLiteral("silent") << 5000;
}

// After an early answer (413 to a body that is still coming) the server sends the answer, shuts
// its sending side down, so that the client sees the end at once, and drops what the client
// still sends: at most 64 MiB, for at most 10 s, and until 2 s pass without a byte.
void tst_Limits::boundsGracefulClose()
{
    QFETCH(QString, client);
    QFETCH(int, withinMsec);
    TestServer server(answerOk, TestServer::Log::Warnings);
    ServerSettings settings;
    settings.errorStatuses = true;
    settings.maxBodyBytes = 10;
    server.setSettings(settings);
    RawClient raw(server.port());
    QVERIFY(raw.isConnected());
    raw.send("PUT /up HTTP/1.1\r\nContent-Length: 1000000000\r\n\r\n");
    QTRY_COMPARE(server.liveSockets(), 1);
    if (client == QLatin1String("silent")) {
        // The end of the answer arrives while the server still waits for the client.
        QTRY_VERIFY_WITH_TIMEOUT(raw.readAvailable(), 1000);
        QCOMPARE(server.liveSockets(), 1);
        QVERIFY(raw.received.startsWith("HTTP/1.1 413 Content Too Large\r\n"));
    }
    const QByteArray piece =
            client == QLatin1String("fast") ? QByteArray(256 * 1024, 'x') : QByteArray("x");
    QTimer sender;
    connect(&sender, &QTimer::timeout, &server, [&]() {
        if (client == QLatin1String("fast")) {
            for (int i = 0; i < 64 && raw.send(piece) > 0; ++i) { }
        } else if (client == QLatin1String("trickle")) {
            raw.send(piece);
        }
        raw.readAvailable();
    });
    sender.start(client == QLatin1String("trickle") ? 300 : 1);
    QTRY_COMPARE_WITH_TIMEOUT(server.liveSockets(), 0, withinMsec);
    QVERIFY(raw.received.startsWith("HTTP/1.1 413 Content Too Large\r\n"));
}

void tst_Limits::waitsForSlowApplication_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::newRow("no body") << QByteArray("GET /slow HTTP/1.1\r\n\r\n");
    QTest::newRow("body read") << QByteArray("PUT /slow HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody");
}

// The stall timeout bounds a wait on the client; an application that takes three times as
// long to answer is no stall.
void tst_Limits::waitsForSlowApplication()
{
    QFETCH(QByteArray, raw);
    TestServer server(
            [](HttpRequest* req) { QTimer::singleShot(600, req, [req]() { answerOk(req); }); });
    ServerSettings settings;
    settings.errorStatuses = true;
    settings.stallTimeoutMsec = 200;
    server.setSettings(settings);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write(raw);
    QTRY_COMPARE(server.requests.size(), 1);
    QCOMPARE(statusLine(readUntilClosed(client)), QByteArray("HTTP/1.1 200 OK"));
    QVERIFY(server.logged(QStringLiteral("WARNING stalled")).isEmpty());
}

void tst_Limits::countsUpgradedConnectionsTowardCaps_data()
{
    QTest::addColumn<bool>("perAddress");
    QTest::newRow("in total") << false;
    QTest::newRow("per address") << true;
}

// 1,018 WebSocket connections from one address once took every descriptor of a process with
// the common limit of 1024 while the caps counted none of them. Upgraded connections count
// toward both caps until they close, though not as connections served: stop() does not wait
// for them.
void tst_Limits::countsUpgradedConnectionsTowardCaps()
{
    QFETCH(bool, perAddress);
    EchoWebSocketServer ws;
    TestServer server(answerOk);
    server.wsServer = &ws;
    ServerSettings settings;
    settings.errorStatuses = true;
    (perAddress ? settings.maxConnectionsPerAddress : settings.maxConnections) = 3;
    server.setSettings(settings);
    QWebSocket sockets[3];
    for (QWebSocket& socket : sockets) {
        QSignalSpy up(&socket, &QWebSocket::connected);
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(server.port())));
        QVERIFY(up.wait());
    }
    QTRY_COMPARE(server.connectionCount(), 0);
    const auto status = [&server]() {
        QTcpSocket client;
        if (!connectClient(client, server.port()))
            return QByteArray();
        client.write("GET / HTTP/1.1\r\n\r\n");
        return statusLine(readUntilClosed(client));
    };
    QCOMPARE(status(),
             perAddress ? QByteArray("HTTP/1.1 429 Too Many Requests")
                        : QByteArray("HTTP/1.1 503 Service Unavailable"));
    QSignalSpy gone(&sockets[0], &QWebSocket::disconnected);
    sockets[0].close();
    QTRY_COMPARE(gone.size(), 1);
    QTRY_COMPARE(status(), QByteArray("HTTP/1.1 200 OK"));
    // The WebSocket connections the application keeps do not hold the stop.
    QSignalSpy stopped(&server, &AbstractServer::signalStopped);
    server.stop(5000);
    QTRY_COMPARE_WITH_TIMEOUT(stopped.size(), 1, 1000);
    QCOMPARE(sockets[1].state(), QAbstractSocket::ConnectedState);
}

void tst_Limits::handsOverAtHead_data()
{
    QTest::addColumn<bool>("accept");
    QTest::addColumn<bool>("chunked");
    QTest::newRow("refused") << false << false;
    QTest::newRow("accepted") << true << false;
    QTest::newRow("accepted, chunked") << true << true;
}

// The application sees the request before its body, and no 100 Continue goes out unless it
// starts to read.
void tst_Limits::handsOverAtHead()
{
    QFETCH(bool, accept);
    QFETCH(bool, chunked);
    QByteArray received;
    QBuffer sink(&received);
    sink.open(QIODevice::WriteOnly);
    TestServer server([&](HttpRequest* req) {
        if (!accept) {
            req->write(401, "no", QStringLiteral("text/plain"));
            req->deleteLater();
            return;
        }
        DataStream* s = req->createDataStreamFromClient(&sink, -1, 4096);
        connect(s, &DataStream::signalDone, req, [req]() { answerOk(req); });
    });
    ServerSettings settings;
    settings.handOverAtHead = true;
    server.setSettings(settings);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write(
            chunked ? "PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"
                    : "PUT / HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    QTRY_COMPARE(server.requests.size(), 1);
    QByteArray answer;
    if (!accept) {
        QCOMPARE(statusLine(readUntilClosed(client)), QByteArray("HTTP/1.1 401 OK"));
        return;
    }
    QTRY_COMPARE(answer += client.readAll(), QByteArray("HTTP/1.1 100 Continue\r\n\r\n"));
    client.write(chunked ? "5\r\nhello\r\n0\r\n\r\n" : "hello");
    QCOMPARE(statusLine(readUntilClosed(client)), QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(received, QByteArray("hello"));
}

void tst_Limits::refusesUpgradeBeforeHandshake()
{
    EchoWebSocketServer ws;
    QSignalSpy handed(&ws, &QWebSocketServer::newConnection);
    FilteringServer server;
    server.wsServer = &ws;
    server.upgradeFilter = [](HttpRequest* req) {
        if (req->url().path() == QLatin1String("/ws"))
            return true;
        req->write(404, "no socket here", QStringLiteral("text/plain"));
        return false;
    };
    const QByteArray handshake = "Host: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                 "Sec-WebSocket-Version: 13\r\n\r\n";
    QTcpSocket refused;
    QVERIFY(connectClient(refused, server.port()));
    refused.write("GET /other HTTP/1.1\r\n" + handshake);
    const QByteArray answer = readUntilClosed(refused);
    QCOMPARE(statusLine(answer), QByteArray("HTTP/1.1 404 OK"));
    QVERIFY(!answer.contains("101"));
    QCOMPARE(handed.size(), 0);
    QTcpSocket accepted;
    QVERIFY(connectClient(accepted, server.port()));
    accepted.write("GET /ws HTTP/1.1\r\n" + handshake);
    QTRY_COMPARE(handed.size(), 1);
}

void tst_Limits::stopsGracefully()
{
    const QByteArray big(4 * 1024 * 1024, 'g');
    QBuffer source;
    source.setData(big);
    source.open(QIODevice::ReadOnly);
    QPointer<HttpRequest> pending;
    QStringList paths;
    TestServer server([&](HttpRequest* req) {
        paths.append(req->url().path());
        if (req->url().path() == QLatin1String("/late")) {
            pending = req;
            return;
        }
        if (req->url().path() != QLatin1String("/big")) {
            answerOk(req);
            return;
        }
        DataStream* s = req->createDataStreamToClient(200, QStringLiteral("x/y"), &source,
                                                      big.size(), 64 * 1024);
        connect(s, &DataStream::signalDone, req, &QObject::deleteLater);
    });
    ServerSettings settings;
    settings.keepAlive = true;
    // Far beyond the test: only the stop ends the idle connection.
    settings.keepAliveIdleMsec = 60000;
    server.setSettings(settings);
    QSignalSpy stopped(&server, &AbstractServer::signalStopped);
    QTcpSocket idle;
    QVERIFY(connectClient(idle, server.port()));
    idle.write("GET /small HTTP/1.1\r\n\r\n");
    QByteArray idleAnswer;
    QTRY_VERIFY((idleAnswer += idle.readAll()).endsWith("ok"));
    QTcpSocket busy;
    busy.setReadBufferSize(64 * 1024);
    QVERIFY(connectClient(busy, server.port()));
    busy.write("GET /big HTTP/1.1\r\n\r\n");
    QTRY_VERIFY(busy.bytesAvailable() > 0);

    // A request taken before the stop but answered after it says the connection ends.
    QTcpSocket late;
    QVERIFY(connectClient(late, server.port()));
    late.write("GET /late HTTP/1.1\r\n\r\n");
    QTRY_VERIFY(pending);
    server.stop(10000);
    QVERIFY(!server.isListening());
    // An idle kept connection is closed at once and takes no further request.
    idle.write("GET /after HTTP/1.1\r\n\r\n");
    answerOk(pending);
    QVERIFY(readUntilClosed(late).contains("\r\nConnection: close\r\n"));
    QTRY_COMPARE_WITH_TIMEOUT(idle.state(), QAbstractSocket::UnconnectedState, 1000);
    QVERIFY(!paths.contains(QStringLiteral("/after")));
    QCOMPARE(stopped.size(), 0);
    busy.setReadBufferSize(0);
    const QByteArray all = readUntilClosed(busy);
    QVERIFY(all.endsWith(big.right(100)));
    QCOMPARE(all.size() - all.indexOf("\r\n\r\n") - 4, big.size());
    QTRY_COMPARE(stopped.size(), 1);
    QCOMPARE(server.connectionCount(), 0);
}

void tst_Limits::abortsAllConnections()
{
    TestServer server;
    QSignalSpy stopped(&server, &AbstractServer::signalStopped);
    QTcpSocket a;
    QTcpSocket b;
    QVERIFY(connectClient(a, server.port()));
    QVERIFY(connectClient(b, server.port()));
    a.write("GET / HTTP/1.1\r\n\r\n");
    QTRY_COMPARE(server.requests.size(), 1);
    QTRY_COMPARE(server.connectionCount(), 2);
    server.abortConnections();
    QTRY_COMPARE(a.state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE(b.state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE(stopped.size(), 1);
}

// With no limit set a connection costs no timer.
void tst_Limits::costsNoTimerWithoutLimits()
{
    // Whatever holds a connection's timers, its request or the connection itself.
    const auto timersOfRequests = [](TestServer& server) {
        qsizetype timers = 0;
        const auto objects = server.findChildren<QObject*>();
        for (QObject* object : objects)
            timers += QAbstractEventDispatcher::instance()->registeredTimers(object).size();
        return timers;
    };
    TestServer server;
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write("GET / HTTP/1.1\r\n");
    QTRY_COMPARE(server.liveRequests(), 1);
    QCOMPARE(timersOfRequests(server), 0);
    ServerSettings settings;
    settings.headTimeoutMsec = 1000;
    server.setSettings(settings);
    QTcpSocket timed;
    QVERIFY(connectClient(timed, server.port()));
    QTRY_COMPARE(server.liveRequests(), 2);
    QCOMPARE(timersOfRequests(server), 1);
}

void tst_Limits::spellsNoLimitOneWay_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<qint64>("value");
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("status");

    const QByteArray longTarget = "GET /" + QByteArray(20 * 1024, 't') + " HTTP/1.1\r\n\r\n";
    const QByteArray ok("HTTP/1.1 200 OK");
    const auto header = [](int size) {
        return "GET / HTTP/1.1\r\nX: " + QByteArray(size, 'h') + "\r\n\r\n";
    };
    const char* settings[] = { "headTimeoutMsec",   "stallTimeoutMsec",
                               "keepAliveIdleMsec", "maxTargetLength",
                               "maxConnections",    "maxConnectionsPerAddress",
                               "maxUnsentBytes",    "maxWebSocketUnsentBytes" };
    for (const qint64 value : { qint64(0), qint64(ServerSettings::unlimited) }) {
        const QByteArray spelling = value == 0 ? ", 0" : ", unlimited";
        for (const char* setting : settings) {
            QTest::newRow((setting + spelling).constData())
                    << QString::fromLatin1(setting) << value << longTarget << ok;
        }
        // Either spelling leaves http-parser's own bound of 80 KiB.
        QTest::newRow(("maxHeadBytes below 80 KiB" + spelling).constData())
                << QStringLiteral("maxHeadBytes") << value << header(60 * 1024) << ok;
        QTest::newRow(("maxHeadBytes above 80 KiB" + spelling).constData())
                << QStringLiteral("maxHeadBytes") << value << header(90 * 1024)
                << QByteArray("HTTP/1.1 431 Request Header Fields Too Large");
    }
    QTest::newRow("maxBodyBytes, unlimited")
            << QStringLiteral("maxBodyBytes") << qint64(ServerSettings::unlimited)
            << "PUT / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + QByteArray(100000, 'b') << ok;
    // Here 0 keeps its meaning of a bound of 0.
    QTest::newRow("maxBodyBytes, 0") << QStringLiteral("maxBodyBytes") << qint64(0)
                                     << QByteArray("PUT / HTTP/1.1\r\nContent-Length: 1\r\n\r\nb")
                                     << QByteArray("HTTP/1.1 413 Content Too Large");
}

// 0 and ServerSettings::unlimited mean the same for every limit: what would exceed a small
// bound passes, no timer runs for the request, and the connection's next request waits
// without one; maxHeadBytes keeps the parser's bound and maxBodyBytes its bound of 0.
void tst_Limits::spellsNoLimitOneWay()
{
    QFETCH(QString, setting);
    QFETCH(qint64, value);
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, status);
    // Whatever holds a connection's timers, its request or the connection itself.
    const auto timersOfRequests = [](TestServer& server) {
        qsizetype timers = 0;
        const auto objects = server.findChildren<QObject*>();
        for (QObject* object : objects)
            timers += QAbstractEventDispatcher::instance()->registeredTimers(object).size();
        return timers;
    };
    TestServer server(answerOk, TestServer::Log::Warnings);
    ServerSettings settings;
    settings.logLevel = LogLevel::Warning;
    settings.errorStatuses = true;
    settings.keepAlive = true;
    settings.keepAliveIdleMsec = 0;
    const QHash<QString, std::function<void(qint64)>> set{
        { QStringLiteral("headTimeoutMsec"), [&](qint64 v) { settings.headTimeoutMsec = int(v); } },
        { QStringLiteral("stallTimeoutMsec"),
          [&](qint64 v) { settings.stallTimeoutMsec = int(v); } },
        { QStringLiteral("keepAliveIdleMsec"),
          [&](qint64 v) { settings.keepAliveIdleMsec = int(v); } },
        { QStringLiteral("maxHeadBytes"), [&](qint64 v) { settings.maxHeadBytes = v; } },
        { QStringLiteral("maxTargetLength"), [&](qint64 v) { settings.maxTargetLength = v; } },
        { QStringLiteral("maxBodyBytes"), [&](qint64 v) { settings.maxBodyBytes = v; } },
        { QStringLiteral("maxConnections"), [&](qint64 v) { settings.maxConnections = int(v); } },
        { QStringLiteral("maxConnectionsPerAddress"),
          [&](qint64 v) { settings.maxConnectionsPerAddress = int(v); } },
        { QStringLiteral("maxUnsentBytes"), [&](qint64 v) { settings.maxUnsentBytes = v; } },
        { QStringLiteral("maxWebSocketUnsentBytes"),
          [&](qint64 v) { settings.maxWebSocketUnsentBytes = v; } },
    };
    QVERIFY(set.contains(setting));
    set.value(setting)(value);
    server.setSettings(settings);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    // The head in two reads, so that a head timer would be running in between.
    client.write(raw.left(4));
    QTRY_COMPARE(server.liveRequests(), 1);
    QCOMPARE(timersOfRequests(server), 0);
    client.write(raw.mid(4));
    QTRY_VERIFY(client.peek(256).contains("\r\n\r\n"));
    QCOMPARE(statusLine(client.peek(256)), status);
    if (status == "HTTP/1.1 200 OK") {
        // Kept open, the connection waits for its next request without an idle timer.
        QTRY_COMPARE(server.liveRequests(), 1);
        QCOMPARE(timersOfRequests(server), 0);
        QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
    }
    client.abort();
    QTRY_COMPARE(server.liveRequests(), 0);
}

// The TLS backend costs several MiB of memory: a plain server must not load it.
void tst_Limits::loadsNoTlsBackendWithoutTls()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        QSKIP("no /proc/self/maps");
    maps.close();
    TestServer server(answerOk);
    ServerSettings settings;
    settings.errorStatuses = true;
    server.setSettings(settings);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write("GET / HTTP/1.1\r\n\r\n");
    QCOMPARE(statusLine(readUntilClosed(client)), QByteArray("HTTP/1.1 200 OK"));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    QVERIFY(!maps.readAll().contains("libssl"));
}

void tst_Limits::timesOutTricklingHead_data()
{
    QTest::addColumn<bool>("kept");
    QTest::newRow("first request") << false;
    QTest::newRow("later request on a kept connection") << true;
}

// The head timeout bounds the whole head, not the pause between two of its bytes: a client that
// trickles gains nothing by each byte.
void tst_Limits::timesOutTricklingHead()
{
    QFETCH(bool, kept);
    TestServer server(answerOk);
    ServerSettings settings;
    settings.errorStatuses = true;
    settings.headTimeoutMsec = 300;
    settings.keepAlive = kept;
    server.setSettings(settings);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    QByteArray answer;
    if (kept) {
        client.write("GET /first HTTP/1.1\r\n\r\n");
        QTRY_VERIFY((answer += client.readAll()).endsWith("ok"));
        answer.clear();
    }
    // At a byte every 50 ms the whole head would take more than five seconds.
    const QByteArray head = "GET /slow HTTP/1.1\r\nX-Slow: " + QByteArray(80, 's') + "\r\n\r\n";
    qsizetype sent = 0;
    QTimer trickle;
    connect(&trickle, &QTimer::timeout, &client, [&]() {
        if (sent < head.size() && client.state() == QAbstractSocket::ConnectedState)
            client.write(head.mid(sent++, 1));
    });
    QSignalSpy closed(&client, &QTcpSocket::disconnected);
    QElapsedTimer since;
    since.start();
    client.write(head.mid(sent++, 1));
    trickle.start(50);
    QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, 3000);
    const qint64 elapsed = since.elapsed();
    trickle.stop();
    answer += client.readAll();
    QCOMPARE(statusLine(answer), QByteArray("HTTP/1.1 408 Request Timeout"));
    QVERIFY2(elapsed >= 250 && elapsed < 1500, qPrintable(QString::number(elapsed)));
    QVERIFY(sent < head.size());
    QCOMPARE(server.requests.size(), kept ? 1 : 0);
    QCOMPARE(server.logged(QStringLiteral("WARNING head timeout")).size(), 1);
}

void tst_Limits::countsHeadAcrossReads_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QList<int>>("cuts");
    QTest::addColumn<QByteArray>("status");
    const QByteArray refusedTarget = "GET /" + QByteArray(300, 't') + " HTTP/1.1\r\n\r\n";
    QTest::newRow("target cut twice")
            << refusedTarget << QList<int>{ 100, 200 } << QByteArray("HTTP/1.1 414 URI Too Long");
    QTest::newRow("target within the limit, cut twice")
            << QByteArray("GET /" + QByteArray(190, 't') + " HTTP/1.1\r\n\r\n")
            << QList<int>{ 60, 120 } << QByteArray("HTTP/1.1 200 OK");
    QTest::newRow("header value cut twice")
            << QByteArray("GET / HTTP/1.1\r\nX-Pad: " + QByteArray(3000, 'p') + "\r\n\r\n")
            << QList<int>{ 1000, 2000 }
            << QByteArray("HTTP/1.1 431 Request Header Fields Too Large");
    // Forty lines of 60 bytes in reads of 100: no read is near the limit, their sum is past it
    // with the last.
    QByteArray many = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 40; ++i)
        many += "X-Line-" + QByteArray::number(i).rightJustified(2, '0') + ": "
                + QByteArray(47, 'v') + "\r\n";
    many += "\r\n";
    QList<int> hundreds;
    for (int cut = 100; cut <= 2000; cut += 100)
        hundreds.append(cut);
    QTest::newRow("many small reads")
            << many << hundreds << QByteArray("HTTP/1.1 431 Request Header Fields Too Large");
    QByteArray fewer = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 30; ++i)
        fewer += "X-Line-" + QByteArray::number(i).rightJustified(2, '0') + ": "
                + QByteArray(47, 'v') + "\r\n";
    fewer += "\r\n";
    QTest::newRow("many small reads within the limit")
            << fewer << hundreds.mid(0, 17) << QByteArray("HTTP/1.1 200 OK");
}

// The limits bound the whole target and the whole head, however many reads bring them.
void tst_Limits::countsHeadAcrossReads()
{
    QFETCH(QByteArray, raw);
    QFETCH(QList<int>, cuts);
    QFETCH(QByteArray, status);
    TestServer server(answerOk);
    ServerSettings settings;
    settings.errorStatuses = true;
    settings.maxHeadBytes = 2048;
    settings.maxTargetLength = 200;
    server.setSettings(settings);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    QVERIFY(writeInPieces(server, client, raw, cuts));
    const QByteArray response = readUntilClosed(client);
    QCOMPARE(statusLine(response), status);
    QCOMPARE(server.requests.size(), status.endsWith("200 OK") ? 1 : 0);
}

void tst_Limits::abortsWhatOutlastsTheGrace_data()
{
    QTest::addColumn<bool>("stream");
    QTest::newRow("application never answers") << false;
    QTest::newRow("stream to a client that reads slowly") << true;
}

// What is still running when the grace ends is aborted, and only then is the server stopped.
void tst_Limits::abortsWhatOutlastsTheGrace()
{
    QFETCH(bool, stream);
    const QByteArray big(32 * 1024 * 1024, 'g');
    QBuffer source;
    source.setData(big);
    source.open(QIODevice::ReadOnly);
    TestServer server([&](HttpRequest* req) {
        if (!stream)
            return;
        DataStream* s = req->createDataStreamToClient(200, QStringLiteral("x/y"), &source,
                                                      big.size(), 64 * 1024);
        connect(s, &DataStream::signalDone, req, &QObject::deleteLater);
    });
    QSignalSpy stopped(&server, &AbstractServer::signalStopped);
    QTcpSocket client;
    client.setReadBufferSize(4096);
    QVERIFY(connectClient(client, server.port()));
    client.write("GET /big HTTP/1.1\r\n\r\n");
    QTRY_COMPARE(server.requests.size(), 1);
    if (stream)
        QTRY_VERIFY(client.bytesAvailable() > 0);
    QElapsedTimer since;
    since.start();
    server.stop(300);
    QTest::qWait(50);
    QCOMPARE(stopped.size(), 0);
    QCOMPARE(server.connectionCount(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(stopped.size(), 1, 3000);
    const qint64 elapsed = since.elapsed();
    QVERIFY2(elapsed >= 250 && elapsed < 1500, qPrintable(QString::number(elapsed)));
    QCOMPARE(server.connectionCount(), 0);
    QTRY_VERIFY(server.requests.first().isNull());
    QTRY_COMPARE(server.liveSockets(), 0);
    // The client gets what was sent before the abort, and the end of the connection.
    client.setReadBufferSize(0);
    const QByteArray received = readUntilClosed(client);
    QCOMPARE(client.state(), QAbstractSocket::UnconnectedState);
    QVERIFY(received.size() < big.size());
}

VESK_TEST_MAIN(tst_Limits)
#include "tst_limits.moc"
