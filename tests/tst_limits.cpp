// SPDX-License-Identifier: MIT
// Safe on a network: limits answered with statuses, timeouts, connection caps, refusal at the
// head, upgrades refused before the handshake, graceful stop.
#include <vesk/AbstractServer.h>

#include "testsupport.h"

#include <vesk/DataStream.h>
#include <vesk/HttpRequest.h>

#include <QAbstractEventDispatcher>
#include <QBuffer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <functional>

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
    void capsConnections_data();
    void capsConnections();
    void handsOverAtHead_data();
    void handsOverAtHead();
    void refusesUpgradeBeforeHandshake();
    void stopsGracefully();
    void abortsAllConnections();
    void costsNoTimerWithoutLimits();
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
    if (python.isEmpty())
        QSKIP("python3 not installed");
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
    slow.write("GET / HTTP/1.1\r\nHost: x\r\n");
    QTest::qWait(100);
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

void tst_Limits::capsConnections_data()
{
    QTest::addColumn<bool>("perAddress");
    QTest::newRow("in total") << false;
    QTest::newRow("per address") << true;
}

void tst_Limits::capsConnections()
{
    QFETCH(bool, perAddress);
    TestServer server(answerOk);
    ServerSettings settings;
    settings.errorStatuses = true;
    (perAddress ? settings.maxConnectionsPerAddress : settings.maxConnections) = 2;
    server.setSettings(settings);
    QTcpSocket first;
    QTcpSocket second;
    QTcpSocket third;
    QVERIFY(connectClient(first, server.port()));
    QVERIFY(connectClient(second, server.port()));
    QTRY_COMPARE(server.connectionCount(), 2);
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
    TestServer server([&](HttpRequest* req) {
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
    answerOk(pending);
    QVERIFY(readUntilClosed(late).contains("\r\nConnection: close\r\n"));
    QTRY_COMPARE(idle.state(), QAbstractSocket::UnconnectedState);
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
    const auto timersOfRequests = [](TestServer& server) {
        qsizetype timers = 0;
        const auto requests = server.findChildren<HttpRequest*>();
        for (HttpRequest* req : requests)
            timers += QAbstractEventDispatcher::instance()->registeredTimers(req).size();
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

VESK_TEST_MAIN(tst_Limits)
#include "tst_limits.moc"
