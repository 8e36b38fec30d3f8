// SPDX-License-Identifier: MIT
// Connections that serve more than one request: ServerSettings::keepAlive.
#include <vesk/HttpRequest.h>

#include "testsupport.h"

#include <vesk/DataStream.h>

#include <QBuffer>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <vector>

#include <sys/socket.h>

using namespace vesk;
using namespace vesk::test;

namespace {

// The drain limit of 64 bytes is low on purpose: rows below leave bodies of 20 bytes unread, which
// are dropped, and of 100 or 1000 bytes, which cost the connection. The default idle time of 5
// seconds outlasts the pauses in the tests, and those about idle connections pass a shorter one.
ServerSettings keepAliveSettings(int idleMsec = 5000)
{
    ServerSettings settings;
    settings.keepAlive = true;
    settings.keepAliveIdleMsec = idleMsec;
    settings.keepAliveDrainBytes = 64;
    return settings;
}

/** Answers every request with its method and path, as the default application would. */
void echoPath(HttpRequest* req)
{
    req->write(200, (req->methodString() + QLatin1Char(' ') + req->url().path()).toUtf8(),
               QStringLiteral("text/plain"));
    // Takes effect only when control is back in the event loop, so the request is still alive when
    // the handler returns.
    req->deleteLater();
}

/** The same answer, the request deleted inside the handler once it is written. */
void echoPathDeletingAtOnce(HttpRequest* req)
{
    req->write(200, (req->methodString() + QLatin1Char(' ') + req->url().path()).toUtf8(),
               QStringLiteral("text/plain"));
    // The request is already gone when the handler returns. The answer written just before must
    // still reach the client, and the connection must go on without the object.
    delete req;
}

// Builds a complete expected response, with the headers in the exact order the server writes them,
// so tests can compare whole byte streams. For the body "GET /1" the length is 6.
QByteArray response(const QByteArray& body, bool keepAlive = true)
{
    return "HTTP/1.1 200 OK\r\nConnection: " + QByteArray(keepAlive ? "keep-alive" : "close")
            + "\r\nContent-Length: " + QByteArray::number(body.size())
            + "\r\nContent-Type: text/plain\r\n\r\n" + body;
}

// Encodes data as a chunked body with sizes in hexadecimal. 2500 bytes in chunks of 1000 give the
// sizes 3e8, 3e8 and 1f4, then the closing chunk of size 0. Empty data gives that closing chunk
// alone.
QByteArray chunkedEncoding(const QByteArray& data, int chunk)
{
    QByteArray out;
    for (qsizetype at = 0; at < data.size(); at += chunk) {
        // mid stops at the end of the data, so the last piece may be shorter than the others, and
        // the size line is taken from the piece itself.
        const QByteArray piece = data.mid(at, chunk);
        out += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

} // namespace

// Drives kept connections with raw sockets and real clients and checks three things: the bytes on
// the wire, which of the timeouts ends a connection, and how many request objects stay alive. A
// connection holds one request object that waits for the next head, so the counts of live requests
// include it. Most tests send several requests in one write, which makes the server hold later
// ones back until the earlier answer is complete.
class tst_KeepAlive : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void answersInOrder_data();
    void answersInOrder();
    void servesRealClientsOnOneConnection_data();
    void servesRealClientsOnOneConnection();
    void closesIdleConnection();
    void sendsKeptResponsesWithoutDelay_data();
    void sendsKeptResponsesWithoutDelay();
    void upgradesLaterRequest_data();
    void upgradesLaterRequest();
    void answersStreamsThenNextRequest();
    void keepsWorkingForApplicationsThatNeverDelete();
    void timesHeadFromItsFirstByte();
    void timesLaterRequestFromItsFirstByte();
    void boundsUnreadPipelinedResponses_data();
    void boundsUnreadPipelinedResponses();
    void endsUnreadResponseOfIdleConnection_data();
    void endsUnreadResponseOfIdleConnection();
    void endsUnknownLengthWithConnectionForOldClients_data();
    void endsUnknownLengthWithConnectionForOldClients();
    void retiresAnsweredExchanges_data();
    void retiresAnsweredExchanges();
    void survivesEndAtEveryPoint_data();
    void survivesEndAtEveryPoint();
    void adoptsRequestsOnceTheirHeadIsComplete();
};

// Each row gives the bytes to send, the offsets at which to cut them, the full expected answer and
// whether the server closes afterwards. In the row with the dropped body, the 20 bytes are exactly
// the line "GET /evil HTTP/1.1" with its line end. The empty line left over before GET /2 must be
// skipped, and the cut at 45 falls five bytes into that body, after a head of 40.
void tst_KeepAlive::answersInOrder_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QList<int>>("cuts");
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<bool>("deleteAtOnce");
    // Every case twice: the application may also delete the request inside its handler.
    const auto row = [](const char* name, const QByteArray& raw, const QList<int>& cuts,
                        const QByteArray& wire, bool closes) {
        QTest::newRow(name) << raw << cuts << wire << closes << false;
        QTest::addRow("%s, deleted at once", name) << raw << cuts << wire << closes << true;
    };

    // Each of the two requests is 28 bytes long, so the cut at 35 below falls seven bytes into the
    // second, right after "GET /2 ".
    const QByteArray two = "GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\n";
    row("pipelined, one write", two, {}, response("GET /1") + response("GET /2"), false);
    row("pipelined, cut inside the second", two, { 35 }, response("GET /1") + response("GET /2"),
        false);
    // GET /2 arrives in the same write but must stay unanswered: after a response with
    // "Connection: close" nothing more may be served.
    row("client says close", "GET /1 HTTP/1.1\r\nConnection: close\r\n\r\nGET /2 HTTP/1.1\r\n\r\n",
        {}, response("GET /1", false), true);
    row("http/1.0 closes", "GET /1 HTTP/1.0\r\n\r\nGET /2 HTTP/1.0\r\n\r\n", {},
        response("GET /1", false), true);
    // Persistence is decided for each request: the first asks for it and is kept, the second does
    // not and closes the connection.
    row("http/1.0 asking keep-alive",
        "GET /1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /2 HTTP/1.0\r\n\r\n", {},
        response("GET /1") + response("GET /2", false), true);
    // The application never reads the body: it is dropped, not taken for a request.
    row("unread body dropped",
        "POST /1 HTTP/1.1\r\nContent-Length: 20\r\n\r\n"
        "GET /evil HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n",
        { 45 }, response("POST /1") + response("GET /2"), false);
    // 100 bytes exceed the drain limit of 64. The server then cannot reach GET /2 behind the body,
    // so it announces the close in its answer and ends the connection.
    row("unread body too large to drop",
        "POST /1 HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + QByteArray(100, 'b')
                + "GET /2 HTTP/1.1\r\n\r\n",
        { 50 }, response("POST /1", false), true);
    // The length of 7 is that of the body "HEAD /1", which is announced but not sent. If it were
    // sent, the client would take those bytes for the start of the next response.
    row("head answered without body", "HEAD /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n", {},
        QByteArray("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 7\r\n"
                   "Content-Type: text/plain\r\n\r\n")
                + response("GET /2"),
        false);
}

void tst_KeepAlive::answersInOrder()
{
    QFETCH(QByteArray, raw);
    QFETCH(QList<int>, cuts);
    QFETCH(QByteArray, wire);
    QFETCH(bool, closes);
    QFETCH(bool, deleteAtOnce);
    TestServer server(deleteAtOnce ? echoPathDeletingAtOnce : echoPath);
    server.setSettings(keepAliveSettings());
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    int from = 0;
    // The end of the data serves as the last cut, so a row without cuts sends everything in one
    // write. With a cut at 35 the pieces are bytes 0 to 35 and 35 to 56.
    cuts.append(int(raw.size()));
    for (int cut : cuts) {
        client.write(raw.mid(from, cut - from));
        from = cut;
        // waitForBytesWritten also returns false when nothing is left to write, so an empty buffer
        // counts as success.
        QVERIFY(client.waitForBytesWritten(1000) || client.bytesToWrite() == 0);
        // Runs the event loop so that the server can read this piece before the next one is sent.
        QTest::qWait(20);
    }
    QByteArray received;
    QTRY_VERIFY((received += client.readAll()).size() >= wire.size());
    // The wait above ends as soon as enough bytes are there. These 50 ms let surplus bytes arrive
    // too, such as an answer to a request that must not be served, and the exact comparison then
    // fails.
    QTest::qWait(50);
    received += client.readAll();
    QCOMPARE(received, wire);
    if (closes)
        QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
    else
        QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
    // One accepted connection in the log: all answers came over the same one.
    QCOMPARE(server.logged(QStringLiteral("DEBUG nextPendingConnection")).size(), 1);
}

// PORT in the arguments is a placeholder that the runner replaces, as the port is not known until
// the server listens.
void tst_KeepAlive::servesRealClientsOnOneConnection_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("output");
    const QString base = QStringLiteral("http://127.0.0.1:PORT");
    // curl writes both bodies one after the other without a separator, hence the joined output.
    QTest::newRow("curl, two urls")
            << QStringLiteral("curl")
            << QStringList{ QStringLiteral("-sS"), QStringLiteral("-m"), QStringLiteral("5"),
                            base + QStringLiteral("/one"), base + QStringLiteral("/two") }
            << QByteArray("GET /oneGET /two");
    // The HEAD request adds nothing to the output, since its response has no body to read. It
    // still has to leave the connection in step.
    QTest::newRow("python http.client, three requests")
            << QStringLiteral("python3")
            << QStringList{ QStringLiteral("-c"),
                            QStringLiteral("import http.client\n"
                                           "c = http.client.HTTPConnection('127.0.0.1', PORT, "
                                           "timeout=5)\n"
                                           "for m, p in (('GET', '/a'), ('POST', '/b'), "
                                           "('HEAD', '/c')):\n"
                                           "    c.request(m, p, body=b'xyz' if m == 'POST' "
                                           "else None)\n"
                                           "    print(c.getresponse().read().decode(), end='')\n") }
            << QByteArray("GET /aPOST /b");
}

void tst_KeepAlive::servesRealClientsOnOneConnection()
{
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QFETCH(QByteArray, output);
    const QString path = QStandardPaths::findExecutable(program);
    VESK_REQUIRE_TOOL(!path.isEmpty(), "client not installed");
    TestServer server(echoPath, TestServer::Log::Warnings);
    server.setSettings(keepAliveSettings());
    std::shared_ptr<int> accepted = std::make_shared<int>(0);
    connect(server.tcpServer(), &QTcpServer::newConnection, &server, [accepted]() { ++*accepted; });
    // Replaces the placeholder inside longer arguments too, such as the URLs and the Python
    // source.
    for (QString& arg : args)
        arg.replace(QStringLiteral("PORT"), QString::number(server.port()));
    QProcess process;
    process.start(path, args);
    // The server runs in this event loop, so the wait has to keep it going while the client works.
    QTRY_COMPARE_WITH_TIMEOUT(process.state(), QProcess::NotRunning, 8000);
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(process.readAllStandardOutput(), output);
    // The output would be the same if the client had quietly opened a new connection for each
    // request. This count is what proves the reuse.
    QCOMPARE(*accepted, 1);
}

void tst_KeepAlive::closesIdleConnection()
{
    TestServer server(echoPath);
    // 200 ms is long enough for the check at 50 ms to find the connection open and short enough to
    // wait out.
    server.setSettings(keepAliveSettings(200));
    QTcpSocket client;
    QSignalSpy closed(&client, &QTcpSocket::disconnected);
    QVERIFY(connectClient(client, server.port()));
    client.write("GET /1 HTTP/1.1\r\n\r\n");
    QByteArray received;
    QTRY_COMPARE(received += client.readAll(), response("GET /1"));
    // A quarter of the idle time has passed after the answer: the connection must still be open
    // here and close by itself later.
    QTest::qWait(50);
    QCOMPARE(closed.size(), 0);
    QTRY_COMPARE(closed.size(), 1);
    QVERIFY(server.log->contains(QStringLiteral("DEBUG keep-alive: idle, closing")));
    // The request object that waited for a next head has to end together with the idle connection.
    QTRY_COMPARE(server.liveRequests(), 0);
}

void tst_KeepAlive::sendsKeptResponsesWithoutDelay_data()
{
    QTest::addColumn<bool>("keepAlive");
    QTest::newRow("kept connections") << true;
    QTest::newRow("one request per connection") << false;
}

// Pipelined responses go out one after another with no request between them to carry the
// acknowledgement: on kept connections the server turns Nagle's algorithm off.
void tst_KeepAlive::sendsKeptResponsesWithoutDelay()
{
    QFETCH(bool, keepAlive);
    TestServer server(echoPath);
    server.setSettings(keepAlive ? keepAliveSettings() : ServerSettings());
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    // The client may be connected before the server has accepted, so this waits for the server's
    // socket before looking it up.
    QTRY_COMPARE(server.liveSockets(), 1);
    // QTcpServer makes accepted sockets its children, and with one client there is just this one.
    // The option belongs to each end separately, so it has to be read from the server's side.
    QTcpSocket* accepted = server.tcpServer()->findChild<QTcpSocket*>();
    QCOMPARE(accepted->socketOption(QAbstractSocket::LowDelayOption).toInt(), keepAlive ? 1 : 0);
}

void tst_KeepAlive::upgradesLaterRequest_data()
{
    QTest::addColumn<bool>("retire");
    QTest::newRow("deleted by the application") << false;
    QTest::newRow("retired") << true;
}

void tst_KeepAlive::upgradesLaterRequest()
{
    QFETCH(bool, retire);
    EchoWebSocketServer ws;
    QSignalSpy handed(&ws, &QWebSocketServer::newConnection);
    // With retirement the handler must leave the request alone, as the connection ends it.
    // Otherwise echoPath deletes it. Both answer with the same bytes.
    TestServer server(retire ? [](HttpRequest* req) {
        req->write(200, (req->methodString() + QLatin1Char(' ') + req->url().path()).toUtf8(),
                   QStringLiteral("text/plain"));
    }
                             : TestServer::Handler(echoPath));
    server.wsServer = &ws;
    ServerSettings settings = keepAliveSettings();
    settings.setRetireAnswered(retire);
    server.setSettings(settings);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    // The upgrade follows a normal request in the same write, so its bytes are already on the
    // connection when the first answer is given.
    client.write("GET /1 HTTP/1.1\r\n\r\n"
                 "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                 "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\n\r\n");
    QTRY_COMPARE(handed.size(), 1);
    QByteArray answer;
    QTRY_VERIFY((answer += client.readAll()).contains("Sec-WebSocket-Accept: "));
    // The normal answer must be complete before the 101, after which the connection no longer
    // speaks HTTP.
    QVERIFY2(answer.startsWith(response("GET /1") + "HTTP/1.1 101"), answer.constData());
    // The request answered before the upgrade goes too, and the upgrade's own.
    QTRY_COMPARE(server.liveRequests(), 0);
}

// Streams both ways end the exchange only at their last byte; the next request waits till then.
void tst_KeepAlive::answersStreamsThenNextRequest()
{
    // 300 KiB are 307200 bytes, the Content-Length in the expected heads below. That is more than
    // one of the 64 KiB pieces it is streamed in.
    const QByteArray file = QByteArray(300 * 1024, 'f');
    QByteArray received;
    TestServer server([&](HttpRequest* req) {
        if (req->method() == HTTP_PUT) {
            // The request owns the buffer, so the buffer lives as long as the stream needs it and
            // goes with the request.
            auto* sink = new QBuffer(&received, req);
            sink->open(QIODevice::WriteOnly);
            DataStream* s = req->createDataStreamFromClient(sink, req->contentLength(), 1000);
            // The answer waits for the last byte of the upload. echoPath also deletes the request,
            // which must not happen while the body still comes in.
            connect(s, &DataStream::signalDone, req, [req]() { echoPath(req); });
            return;
        }
        auto* source = new QBuffer(req);
        source->setData(file);
        source->open(QIODevice::ReadOnly);
        DataStream* s = req->createDataStreamToClient(200, QStringLiteral("x/y"), source,
                                                      file.size(), 64 * 1024);
        // Deletes the request only when the stream has reported its end, since the source belongs
        // to the request.
        connect(s, &DataStream::signalDone, req, &QObject::deleteLater);
    });
    server.setSettings(keepAliveSettings());
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    const QByteArray body(5000, 'u');
    // The head of GET /file directly follows the 5000 body bytes, so the upload has to stop at
    // exactly its length. The last request asks for a close, which lets readUntilClosed return.
    client.write("PUT /up HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + body
                 + "GET /file HTTP/1.1\r\n\r\nGET /again HTTP/1.1\r\nConnection: close\r\n\r\n");
    const QByteArray all = readUntilClosed(client);
    const QByteArray head =
            "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 307200\r\n"
            "Content-Type: x/y\r\n\r\n";
    const QByteArray last = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 307200\r\n"
                            "Content-Type: x/y\r\n\r\n";
    QVERIFY(all == response("PUT /up") + head + file + last + file);
    QCOMPARE(received, body);
}

// An application written for one request per connection answers and never deletes its
// requests: they still end when the client leaves.
void tst_KeepAlive::keepsWorkingForApplicationsThatNeverDelete()
{
    TestServer server([](HttpRequest* req) {
        req->write(200, req->url().path().toUtf8(), QStringLiteral("text/plain"));
    });
    server.setSettings(keepAliveSettings());
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write("GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n");
    QByteArray received;
    QTRY_COMPARE(received += client.readAll(), response("/1") + response("/2"));
    // Two answered requests that nobody deleted, and the one that waits for a third head.
    QCOMPARE(server.liveRequests(), 3);
    // The client leaving is the only event that can free them here, and it has to free all three
    // and the socket.
    client.disconnectFromHost();
    QTRY_COMPARE(server.liveRequests(), 0);
    QTRY_COMPARE(server.liveSockets(), 0);
}

// Between two requests the idle time applies, not the head timeout: an idle connection gets no
// 408 for a request it never started.
void tst_KeepAlive::timesHeadFromItsFirstByte()
{
    TestServer server(echoPath);
    // The idle time of 800 ms is four times the head timeout. If the head timeout ran between
    // requests as well, the idle connection would be hit by it first.
    ServerSettings settings = keepAliveSettings(800);
    settings.headTimeoutMsec = 200;
    settings.errorStatuses = true;
    server.setSettings(settings);
    // One connection stays idle after its answer, the other starts a request at once.
    QTcpSocket idle;
    QTcpSocket started;
    QVERIFY(connectClient(idle, server.port()));
    QVERIFY(connectClient(started, server.port()));
    QSignalSpy idleClosed(&idle, &QTcpSocket::disconnected);
    idle.write("GET /1 HTTP/1.1\r\n\r\n");
    started.write("GET /1 HTTP/1.1\r\n\r\n");
    QByteArray idleReceived;
    QTRY_COMPARE(idleReceived += idle.readAll(), response("GET /1"));
    QByteArray received;
    QTRY_COMPARE(received += started.readAll(), response("GET /1"));
    // The head has no empty line yet, so a request has begun and cannot be completed: from here
    // the head timeout counts, not the idle time.
    started.write("GET /2 HTTP/1.1\r\n");
    QByteArray timedOut;
    QTRY_VERIFY((timedOut += started.readAll()).startsWith("HTTP/1.1 408 Request Timeout\r\n"));
    // The idle time ends the idle connection, four head timeouts after its answer, without a 408.
    QTRY_COMPARE_WITH_TIMEOUT(idleClosed.size(), 1, 10000);
    QCOMPARE(idleReceived + idle.readAll(), response("GET /1"));
    // One head timeout, from the connection that began a second request, and below it one idle
    // close, from the other. Neither connection may run into both.
    QCOMPARE(server.logged(QStringLiteral("WARNING head timeout")).size(), 1);
    QCOMPARE(server.logged(QStringLiteral("DEBUG keep-alive: idle, closing")).size(), 1);
}

// A request's age must count from its own first byte, not from the moment its object began to
// wait. The test lets the waiting object grow old first and then looks at the age the handler
// sees.
void tst_KeepAlive::timesLaterRequestFromItsFirstByte()
{
    QList<qint64> ages;
    TestServer server([&ages](HttpRequest* req) {
        ages.append(req->msecsSinceAccepted());
        echoPath(req);
    });
    server.setSettings(keepAliveSettings());
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write("GET /1 HTTP/1.1\r\n\r\n");
    QTRY_COMPARE(ages.size(), 1);
    // The request that waits on the connection for the next head, by its own clock.
    const auto waiting = [&server]() -> HttpRequest* {
        // server.requests lists those the handler has been given, so a request below the server
        // that is not in it still waits for its head. There may be none for a moment, hence the
        // null result.
        for (HttpRequest* req : server.findChildren<HttpRequest*>()) {
            if (!server.requests.contains(req))
                return req;
        }
        return nullptr;
    };
    QTRY_VERIFY(waiting() && waiting()->msecsSinceAccepted() >= 400);
    client.write("GET /2 HTTP/1.1\r\n\r\n");
    QTRY_COMPARE(ages.size(), 2);
    // The object had waited at least 400 ms before GET /2 was sent. An age below 300 ms is thus
    // possible only if the clock was started again for this request.
    QVERIFY2(ages.at(1) < 300, qPrintable(QString::number(ages.at(1))));
}

void tst_KeepAlive::boundsUnreadPipelinedResponses_data()
{
    QTest::addColumn<int>("stallMsec");
    QTest::newRow("client reads later") << 0;
    QTest::newRow("client never reads, stall timeout") << 300;
}

// 100,000 pipelined GETs of a 32 KiB page (4 MB of requests) that are never read once took a
// server to 3,149 MiB: every answer was queued. Now the connection reads no further request
// while more than maxUnsentBytes (1 MiB by default) are unsent.
void tst_KeepAlive::boundsUnreadPipelinedResponses()
{
    QFETCH(int, stallMsec);
    const QByteArray page(32 * 1024, 'p');
    TestServer server(
            [&page](HttpRequest* req) {
                req->write(200, page, QStringLiteral("text/html"));
                delete req;
            },
            TestServer::Log::Warnings);
    ServerSettings settings = keepAliveSettings();
    settings.stallTimeoutMsec = stallMsec;
    server.setSettings(settings);
    // The bound below is computed from 1 MiB written out, so a different default has to show up
    // here and not as a puzzling failure later.
    QCOMPARE(server.settings().maxUnsentBytes, 1024 * 1024);
    QTcpSocket client;
    // The client's own buffer stays small: its kernel buffers fill, then the server's.
    client.setReadBufferSize(4096);
    QVERIFY(connectClient(client, server.port()));
    const QByteArray get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    client.write(get.repeated(100000));
    QTRY_VERIFY(server.requests.size() > 10);
    // Looked up on the server's side because the test measures what the server holds for this
    // client.
    QTcpSocket* accepted = server.tcpServer()->findChild<QTcpSocket*>();
    QVERIFY(accepted);
    // With the stall timeout the server ends this connection while the test waits, so the socket
    // is watched through a pointer that becomes null when it goes.
    const QPointer<QTcpSocket> watched(accepted);
    // The bound, one response beyond it, and the bytes read ahead of the parser.
    const qint64 allowed = 1024 * 1024 + page.size() + 128 * 1024;
    // No count can be -1, so the loop runs at least one round.
    qsizetype served = -1;
    // Ends when the number of served requests has stayed the same for 100 ms, when the socket is
    // gone, or after 100 rounds, about 10 seconds.
    for (int round = 0; round < 100 && watched && server.requests.size() != served; ++round) {
        served = server.requests.size();
        QTest::qWait(100);
        // qWait runs the event loop, in which the socket may have been deleted since the loop
        // condition was checked.
        if (!watched)
            break;
        // Adds answers not yet handed to the kernel and request bytes not yet parsed, the two
        // places where data for this connection could pile up in the server's socket.
        const qint64 held = watched->bytesToWrite() + watched->bytesAvailable();
        QVERIFY2(held <= allowed, qPrintable(QString::number(held)));
    }
    // The kernel's buffers swallow answers too, and their size depends on the system, so this
    // limit is loose. 1000 pages are about 31 MiB, while all 100,000 would be more than 3 GB.
    QVERIFY2(server.requests.size() < 1000, qPrintable(QString::number(server.requests.size())));
    if (stallMsec > 0) {
        QTRY_COMPARE(server.connectionCount(), 0);
        QCOMPARE(server.logged(QStringLiteral("WARNING stalled: no progress for 300 ms")).size(),
                 1);
        return;
    }
    // Reading on: the server takes further requests once its answers leave.
    QVERIFY(watched);
    const qsizetype paused = server.requests.size();
    // For QTcpSocket a size of 0 means no limit, so the client now takes in whatever the kernel
    // has.
    client.setReadBufferSize(0);
    QElapsedTimer timer;
    timer.start();
    // Asks for 200 further requests within 5 seconds. That is about 6 MiB of answers, several
    // times the bound, so the server must have paused and resumed reading more than once.
    while (server.requests.size() < paused + 200 && timer.elapsed() < 5000) {
        QTest::qWait(5);
        client.readAll();
    }
    QVERIFY(server.requests.size() >= paused + 200);
    QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
}

// The two rows differ in the state in which the connection stalls: open for a next request, or
// already closing behind its answer. Each has its own warning.
void tst_KeepAlive::endsUnreadResponseOfIdleConnection_data()
{
    QTest::addColumn<bool>("keepAlive");
    QTest::addColumn<QString>("warning");
    QTest::newRow("kept connection") << true << QStringLiteral("WARNING stalled: no progress");
    QTest::newRow("connection: close")
            << false << QStringLiteral("WARNING stalled while closing: no progress");
}

// One request for a large answer that is never read, and no further request: the connection is
// not idle while the answer waits, and a connection that closes after it waits for it to leave.
// The stall timeout ends both, instead of a close that would wait forever for the client.
void tst_KeepAlive::endsUnreadResponseOfIdleConnection()
{
    QFETCH(bool, keepAlive);
    QFETCH(QString, warning);
    // Must be more than the kernel's buffers on both sides can take. Otherwise nothing would be
    // left unsent and there would be no stall to detect.
    const QByteArray page(8 * 1024 * 1024, 'p');
    TestServer server(
            [&page](HttpRequest* req) {
                req->write(200, page, QStringLiteral("text/html"));
                delete req;
            },
            TestServer::Log::Warnings);
    // The idle time of 100 ms is shorter than the stall timeout of 300 ms. If the connection
    // counted as idle while its answer waits, it would close earlier and the expected warning
    // would be missing.
    ServerSettings settings = keepAliveSettings(100);
    settings.keepAlive = keepAlive;
    settings.stallTimeoutMsec = 300;
    server.setSettings(settings);
    QTcpSocket client;
    client.setReadBufferSize(4096);
    QVERIFY(connectClient(client, server.port()));
    client.write("GET / HTTP/1.1\r\n\r\n");
    QTRY_COMPARE(server.requests.size(), 1);
    // The client neither reads on nor leaves, so it is the server that has to let go of the
    // socket.
    QTRY_COMPARE(server.liveSockets(), 0);
    QCOMPARE(server.logged(warning).size(), 1);
    QCOMPARE(server.connectionCount(), 0);
}

// served is the number of requests that may reach the handler. With 1, the pipelined GET /2 must
// be ignored, because the connection ends with the first body.
void tst_KeepAlive::endsUnknownLengthWithConnectionForOldClients_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<int>("served");
    QTest::addColumn<bool>("keepAlive");
    const QByteArray body = QByteArray("0123456789abcdefghij").repeated(125);
    // Neither Content-Length nor Transfer-Encoding: the close is the one sign of where the body
    // ends, so the head has to announce it.
    const QByteArray closing =
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\n\r\n";
    QTest::newRow("http/1.0") << QByteArray("GET /gen HTTP/1.0\r\n\r\nGET /2 HTTP/1.0\r\n\r\n")
                              << closing + body << 1 << true;
    // Asked to keep the connection, the server cannot: nothing else would end the body.
    QTest::newRow("http/1.0 asking keep-alive")
            << QByteArray("GET /gen HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                          "GET /2 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
            << closing + body << 1 << true;
    QTest::newRow("http/1.0, one request per connection")
            << QByteArray("GET /gen HTTP/1.0\r\n\r\n") << closing + body << 1 << false;
    // Chunks mark the end of the body, so the connection can go on to GET /2. Its "Connection:
    // close" then ends the exchange for readUntilClosed.
    QTest::newRow("http/1.1 gets chunks and keeps the connection")
            << QByteArray("GET /gen HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\nConnection: close\r\n\r\n")
            << "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: text/plain\r\n"
               "Transfer-Encoding: chunked\r\n\r\n"
                    + chunkedEncoding(body, 1000) + response("GET /2", false)
            << 2 << true;
}

// A body of unknown length has no chunked framing before HTTP/1.1: to an older client it ends
// with the connection, which the server closes after it, kept-alive or not.
void tst_KeepAlive::endsUnknownLengthWithConnectionForOldClients()
{
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, wire);
    QFETCH(int, served);
    QFETCH(bool, keepAlive);
    // Has to be the same 2500 bytes as in the rows, which hold the expected wire data.
    const QByteArray body = QByteArray("0123456789abcdefghij").repeated(125);
    // The application leaves the streaming request to the connection's end.
    TestServer server([&body](HttpRequest* req) {
        if (req->url().path() != QLatin1String("/gen")) {
            echoPath(req);
            return;
        }
        auto* source = new QBuffer(req);
        source->setData(body);
        source->open(QIODevice::ReadOnly);
        // The length -1 stands for unknown. The 1000 must match the chunk size used for the
        // expected bytes of the HTTP/1.1 row.
        req->createDataStreamToClient(200, QStringLiteral("text/plain"), source, -1, 1000);
    });
    ServerSettings settings = keepAliveSettings();
    settings.keepAlive = keepAlive;
    server.setSettings(settings);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write(raw);
    QCOMPARE(readUntilClosed(client), wire);
    QCOMPARE(client.state(), QAbstractSocket::UnconnectedState);
    // Shows that GET /2 was not even handed to the handler, beyond its answer being absent from
    // the wire.
    QCOMPARE(server.requests.size(), served);
    QTRY_COMPARE(server.connectionCount(), 0);
}

void tst_KeepAlive::retiresAnsweredExchanges_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("retire");
    QTest::addColumn<bool>("pipelined");
    // Retired by the connection, however the answer was given.
    QTest::newRow("in the handler") << QStringLiteral("handler") << true << false;
    QTest::newRow("later") << QStringLiteral("later") << true << false;
    QTest::newRow("streamed") << QStringLiteral("streamed") << true << false;
    QTest::newRow("after reading the body") << QStringLiteral("body") << true << false;
    QTest::newRow("in the handler, pipelined") << QStringLiteral("handler") << true << true;
    QTest::newRow("later, pipelined") << QStringLiteral("later") << true << true;
    // Deleted by the application, as before.
    QTest::newRow("deleteLater by the application")
            << QStringLiteral("deleteLater") << false << false;
    QTest::newRow("deleteLater by the application, pipelined")
            << QStringLiteral("deleteLater") << false << true;
}

// Requests never pile up on a kept connection: each answered one goes, by the connection's hand
// with retirement, or the application's.
void tst_KeepAlive::retiresAnsweredExchanges()
{
    QFETCH(QString, answer);
    QFETCH(bool, retire);
    QFETCH(bool, pipelined);
    qsizetype mostAlive = 0;
    TestServer server([&](HttpRequest* req) {
        // Counted at the start of each handler call, since pipelined requests come and go without
        // a pause in which the test itself could count. The parent of the request is the server by
        // then.
        mostAlive = std::max(mostAlive, req->parent()->findChildren<HttpRequest*>().size());
        const QByteArray body = req->url().path().toUtf8();
        if (answer == QLatin1String("handler") || answer == QLatin1String("deleteLater")) {
            req->write(200, body, QStringLiteral("text/plain"));
            // Without retirement the connection leaves answered requests alone, so the handler has
            // to delete its own.
            if (!retire)
                req->deleteLater();
        } else if (answer == QLatin1String("later")) {
            const QPointer<HttpRequest> later(req);
            // The request is also the timer's context object, so the call is dropped if the
            // request ends first.
            QTimer::singleShot(0, req, [later, body]() {
                later->write(200, body, QStringLiteral("text/plain"));
            });
        } else if (answer == QLatin1String("streamed")) {
            auto* source = new QBuffer(req);
            source->setData(body);
            source->open(QIODevice::ReadOnly);
            req->createDataStreamToClient(200, QStringLiteral("text/plain"), source, body.size(),
                                          4096);
        } else {
            // Connected before readBody is called, so that the signal cannot be missed however
            // soon it comes.
            connect(req, &HttpRequest::signalBodyRead, req, [req](const QByteArray& read) {
                req->write(200, read, QStringLiteral("text/plain"));
            });
            req->readBody(1024);
        }
    });
    ServerSettings settings = keepAliveSettings();
    settings.setRetireAnswered(retire);
    server.setSettings(settings);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    constexpr int exchanges = 20;
    QByteArray received;
    QByteArray expected;
    QByteArray all;
    for (int i = 0; i < exchanges; ++i) {
        const QByteArray path = "/" + QByteArray::number(i);
        // The POST body is the path itself, so the answer made from the body equals the one made
        // from the path, and response(path) fits all rows.
        const QByteArray request = answer == QLatin1String("body")
                ? "POST " + path + " HTTP/1.1\r\nContent-Length: " + QByteArray::number(path.size())
                        + "\r\n\r\n" + path
                : "GET " + path + " HTTP/1.1\r\n\r\n";
        expected += response(path);
        // Pipelined rows collect all 20 requests and send them in one write after the loop. The
        // others wait for each answer before the next request.
        if (pipelined) {
            all += request;
            continue;
        }
        client.write(request);
        QTRY_VERIFY2((received += client.readAll()).size() >= expected.size(),
                     received.constData());
        // A second count between exchanges, which also sees answered requests that have not gone
        // yet after their response arrived.
        mostAlive = std::max(mostAlive, server.liveRequests());
    }
    // Without pipelining this is empty: the write sends nothing, and the check after it is already
    // met.
    client.write(all);
    QTRY_VERIFY2((received += client.readAll()).size() >= expected.size(), received.constData());
    QCOMPARE(received, expected);
    // The one waiting for the next request; at most the answered one besides, until it goes.
    QVERIFY2(mostAlive <= 2, QByteArray::number(mostAlive).constData());
    // After the last answer the one left is the object waiting for a 21st request.
    QTRY_COMPARE(server.liveRequests(), 1);
    client.disconnectFromHost();
    QTRY_COMPARE(server.liveRequests(), 0);
    QTRY_COMPARE(server.liveSockets(), 0);
}

void tst_KeepAlive::survivesEndAtEveryPoint_data()
{
    QTest::addColumn<QString>("point");
    QTest::addColumn<bool>("retire");
    // Three points, each with and without retirement, make six rows. The row name carries the
    // mode, while the point passed on stays the same.
    for (const bool retire : { false, true }) {
        for (const char* point :
             { "deleted while its response is queued", "deleted while its connection closes",
               "client resets between pipelined requests" })
            QTest::addRow("%s%s", point, retire ? ", retiring" : "")
                    << QString::fromLatin1(point) << retire;
    }
}

// The application may end a request at any point of its connection's life, also with
// retirement on, and a client may vanish at any point: nothing is touched twice, and another
// connection gets each of its answers once.
void tst_KeepAlive::survivesEndAtEveryPoint()
{
    QFETCH(QString, point);
    QFETCH(bool, retire);
    // Guarded pointers, so the test can see that the connection ended a request the handler kept.
    // Declared before the server, whose handler appends to the list.
    QList<QPointer<HttpRequest>> held;
    TestServer server([&](HttpRequest* req) {
        const QByteArray path = req->url().path().toUtf8();
        // Requests of the second connection are handled normally at every point. They show whether
        // the end of the first connection harmed anything else.
        if (path.startsWith("/other")) {
            req->write(200, path, QStringLiteral("text/plain"));
            if (!retire)
                req->deleteLater();
        } else if (point.startsWith(QLatin1String("deleted while its response is queued"))) {
            // The queue sends it on a later pass of the event loop.
            req->write(200, path, QStringLiteral("text/plain"));
            // Deletes the request right behind its write, so the queued response must not depend
            // on the object any more.
            delete req;
        } else if (point.startsWith(QLatin1String("deleted while its connection closes"))) {
            // Too large a body to drop: the connection closes gracefully after the answer.
            req->write(200, path, QStringLiteral("text/plain"));
            const QPointer<HttpRequest> later(req);
            // The server is the timer's context, not the request, so the call comes in any case.
            // If the connection has ended the request by then, the pointer is null and the delete
            // does nothing.
            QTimer::singleShot(0, &server, [later]() { delete later.data(); });
        } else {
            // Never answered, so GET /2 must stay behind it until the client resets the
            // connection.
            held.append(req);
        }
    });
    ServerSettings settings = keepAliveSettings();
    settings.setRetireAnswered(retire);
    server.setSettings(settings);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    QTcpSocket other;
    QVERIFY(connectClient(other, server.port()));
    const QByteArray two = "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n";
    if (point.startsWith(QLatin1String("deleted while its response is queued"))) {
        client.write(two);
        QByteArray received;
        QTRY_COMPARE(received += client.readAll(), response("/1") + response("/2"));
    } else if (point.startsWith(QLatin1String("deleted while its connection closes"))) {
        // Announces 1000 bytes, far above the drain limit of 64, and sends only 100. The answer
        // therefore goes out with "Connection: close" while the body is still incomplete.
        client.write("POST /1 HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + QByteArray(100, 'b'));
        QByteArray received;
        QTRY_COMPARE(received += client.readAll(), response("/1", false));
        // Completes the announced body, after which the server's graceful close has to reach the
        // client.
        client.write(QByteArray(900, 'b'));
        QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
    } else {
        client.write(two);
        // Only the first of the two pipelined requests may have reached the handler.
        QTRY_COMPARE(held.size(), 1);
        // A reset, not a close: the server's socket fails at once.
        const linger reset{ 1, 0 };
        QCOMPARE(::setsockopt(int(client.socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset,
                              sizeof reset),
                 0);
        // With a linger time of zero, closing the socket sends a reset and discards unsent data.
        client.abort();
        // The connection has to end the unanswered request itself, since neither the handler nor
        // the test deletes it.
        QTRY_VERIFY(held.first().isNull());
    }
    other.write("GET /other1 HTTP/1.1\r\n\r\nGET /other2 HTTP/1.1\r\n\r\n");
    QByteArray received;
    const QByteArray expected = response("/other1") + response("/other2");
    QTRY_VERIFY((received += other.readAll()).size() >= expected.size());
    // Leaves time for an answer sent twice to arrive, which the exact comparison would then catch.
    QTest::qWait(50);
    QCOMPARE(received += other.readAll(), expected);
    client.disconnectFromHost();
    other.disconnectFromHost();
    QTRY_COMPARE(server.liveRequests(), 0);
    QTRY_COMPARE(server.liveSockets(), 0);
}

// A request waiting for its head is its connection's child and becomes the server's once the head
// is complete, before the application sees it: QObject removes a child by a scan from the first,
// so requests waiting among the server's children would make the deletion of every later one
// slower. The waiting ones still end with their connections, also when the server goes.
void tst_KeepAlive::adoptsRequestsOnceTheirHeadIsComplete()
{
    QList<QObject*> parents;
    // Held by pointer so that the test can destroy the server while its clients are still
    // connected.
    auto server = std::make_unique<TestServer>([&parents](HttpRequest* req) {
        parents.append(req->parent());
        echoPathDeletingAtOnce(req);
    });
    server->setSettings(keepAliveSettings());
    // Counts direct children only. A search through the whole tree would also find the requests
    // below their connections.
    const auto onServer = [&server]() {
        return server->findChildren<HttpRequest*>(QString(), Qt::FindDirectChildrenOnly).size();
    };
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i < 50; ++i) {
        silent.push_back(std::make_unique<QTcpSocket>());
        QVERIFY(connectClient(*silent.back(), server->port()));
    }
    // None of these clients has sent a byte: a request object exists from the moment the
    // connection is accepted.
    QTRY_COMPARE(server->liveRequests(), 50);
    QCOMPARE(onServer(), 0);
    QTcpSocket client;
    QVERIFY(connectClient(client, server->port()));
    client.write("GET /1 HTTP/1.1\r\n");
    // Waits until the server has read the partial head, as the next check would prove nothing
    // before that.
    QTRY_COMPARE(server->log->count(QStringLiteral("DEBUG slotReadyRead")), 1);
    QCOMPARE(onServer(), 0);
    // The empty line completes the first request, and a second one follows in the same write.
    client.write("\r\nGET /2 HTTP/1.1\r\n\r\n");
    QByteArray received;
    QTRY_COMPARE(received += client.readAll(), response("GET /1") + response("GET /2"));
    // Recorded on entry to the handler: both requests already belonged to the server when the
    // application first saw them.
    QCOMPARE(parents, (QList<QObject*>{ server.get(), server.get() }));
    // The next request waits on its connection too.
    QTRY_COMPARE(server->liveRequests(), 51);
    // The 51 are the 50 silent connections and this client's, none of them a direct child of the
    // server.
    QCOMPARE(onServer(), 0);
    QList<QPointer<HttpRequest>> waiting;
    for (HttpRequest* req : server->findChildren<HttpRequest*>())
        waiting.append(req);
    QCOMPARE(waiting.size(), 51);
    const auto ended = [&waiting]() {
        return std::count_if(waiting.cbegin(), waiting.cend(),
                             [](const QPointer<HttpRequest>& req) { return req.isNull(); });
    };
    // One client leaving must end exactly its own waiting request.
    silent.front()->disconnectFromHost();
    QTRY_COMPARE(ended(), 1);
    server.reset();
    // Destroying the server ends the remaining 50 at once, without the event loop running again.
    QCOMPARE(ended(), 51);
}

VESK_TEST_MAIN(tst_KeepAlive)

#include "tst_keepalive.moc"
