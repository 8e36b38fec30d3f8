// SPDX-License-Identifier: MIT
#include <vesk/HttpRequest.h>

#include "testsupport.h"

#include <vesk/DataStream.h>

#include <QBuffer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

using namespace vesk;
using namespace vesk::test;

using HeaderLines = QList<std::pair<QString, QString>>;

// Checks 1xx responses that a handler sends with writeInformational ahead of its final answer: the
// bytes on the wire, their place among pipelined responses, the single 100 Continue, and how h11,
// http.client and curl read them. A slot whose name ends in _data builds the rows, and Qt Test
// runs the slot of the same name once per row. Server and client share the test's event loop, so
// the tests wait with the QTRY macros or qWait, which keep that loop running.
class tst_Informational : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void writesInterimResponses_data();
    void writesInterimResponses();
    void keepsOrderOnKeptConnection();
    void continueGoesOutOnce_data();
    void continueGoesOutOnce();
    void readByOtherClients_data();
    void readByOtherClients();
};

// Rows with sent false carry an empty interim. The prefix check in the runner then demands that
// the final status line stands at the very start of what the client receives.
void tst_Informational::writesInterimResponses_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<HeaderLines>("headers");
    QTest::addColumn<bool>("sent");
    QTest::addColumn<QByteArray>("interim");
    const QByteArray get11 = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
    QTest::newRow("104 with location")
            << get11 << 104
            << HeaderLines{ { "Location", "/uploads/abc" },
                            { "Upload-Draft-Interop-Version", "10" } }
            << true
            << QByteArray("HTTP/1.1 104 Upload Resumption Supported\r\nLocation: /uploads/abc\r\n"
                          "Upload-Draft-Interop-Version: 10\r\n\r\n");
    // The headers are a list of pairs, not a map, so a name may occur twice. Both lines have to go
    // out separately and in the order given.
    QTest::newRow("103 two lines of a name")
            << get11 << 103
            << HeaderLines{ { "Link", "</a.css>; rel=preload" },
                            { "Link", "</b.js>; rel=preload" } }
            << true
            << QByteArray("HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n"
                          "Link: </b.js>; rel=preload\r\n\r\n");
    QTest::newRow("no headers") << get11 << 102 << HeaderLines{} << true
                                << QByteArray("HTTP/1.1 102 Processing\r\n\r\n");
    // Without a known phrase the status line still keeps the space after the code, which HTTP/1.1
    // requires before an empty reason phrase.
    QTest::newRow("unknown status, no phrase")
            << get11 << 199 << HeaderLines{} << true << QByteArray("HTTP/1.1 199 \r\n\r\n");
    // Each CR and each LF in a value becomes one space: the first break gives two spaces, the
    // double break four. Everything stays on the one Location line, so the value can neither add a
    // header nor end the head early.
    QTest::newRow("line breaks in a value")
            << get11 << 104
            << HeaderLines{ { "Location", "/u\r\nSet-Cookie: a=b\r\n\r\nHTTP/1.1" } } << true
            << QByteArray("HTTP/1.1 104 Upload Resumption Supported\r\n"
                          "Location: /u  Set-Cookie: a=b    HTTP/1.1\r\n\r\n");
    // A name is not repaired the way a value is: one bad name refuses the whole interim response,
    // and nothing of it is sent.
    QTest::newRow("line break in a name")
            << get11 << 104 << HeaderLines{ { "X\r\nSet-Cookie", "a" } } << false << QByteArray();
    QTest::newRow("space in a name")
            << get11 << 104 << HeaderLines{ { "Bad Name", "a" } } << false << QByteArray();
    // 101 lies within 1xx but switches the connection to another protocol, so no final HTTP
    // response could follow it. The next two rows lie outside 1xx on either side, while 199 above
    // is still accepted.
    QTest::newRow("101 refused") << get11 << 101 << HeaderLines{} << false << QByteArray();
    QTest::newRow("200 refused") << get11 << 200 << HeaderLines{} << false << QByteArray();
    QTest::newRow("99 refused") << get11 << 99 << HeaderLines{} << false << QByteArray();
    // Status and headers equal those of an accepted row, so the version alone causes the refusal:
    // HTTP/1.0 knows no 1xx responses.
    QTest::newRow("http/1.0 client")
            << QByteArray("GET /x HTTP/1.0\r\n\r\n") << 104
            << HeaderLines{ { "Location", "/uploads/abc" } } << false << QByteArray();
}

// The interim response comes before the final one, exactly as written; one that is refused
// sends nothing, and the final response follows either way.
void tst_Informational::writesInterimResponses()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(HeaderLines, headers);
    QFETCH(bool, sent);
    QFETCH(QByteArray, interim);
    // Both flags start with the value that fails the checks below, so a handler that never stores
    // its results cannot pass unnoticed. They are declared before the server because its handler
    // writes to them by reference.
    bool returned = !sent;
    bool afterFinal = true;
    TestServer server([&](HttpRequest* req) {
        returned = req->writeInformational(status, headers);
        req->write(200, "done", QStringLiteral("text/plain"));
        // Once the final response is written, a further interim one has to be refused, whatever
        // the row says about the first.
        afterFinal = req->writeInformational(103);
    });
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    // In two pieces, so that the head is parsed across reads.
    client.write(request.left(5));
    // Waits until the server has taken in the first five bytes, "GET /". Without this both writes
    // could arrive in a single read and the split would test nothing.
    QTRY_VERIFY(server.reads() > 0);
    client.write(request.mid(5));
    QByteArray received;
    // Each attempt appends what has arrived since the last one. The final body "done" marks the
    // end in all rows, sent or refused.
    QTRY_VERIFY((received += client.readAll()).endsWith("done"));
    QCOMPARE(returned, sent);
    QVERIFY(!afterFinal);
    QVERIFY2(received.startsWith(interim + "HTTP/1.1 200 OK\r\n"), received.constData());
    // Counts status lines whose code begins with 1. The 200 line does not match, nor does the
    // "HTTP/1.1" inside the Location value of the line break row, since a line end follows it
    // there.
    QCOMPARE(received.count("HTTP/1.1 1"), sent ? 1 : 0);
}

// On a kept connection an interim response of the second request goes out after the whole
// response to the first, which may still wait in the server's queue.
void tst_Informational::keepsOrderOnKeptConnection()
{
    TestServer server([](HttpRequest* req) {
        // The path is also the response body, so the two answers can be told apart in the received
        // bytes.
        if (req->url().path() == QLatin1String("/b"))
            QVERIFY(req->writeInformational(104, { { "Location", "/uploads/b" } }));
        req->write(200, req->url().path().toUtf8(), QStringLiteral("text/plain"));
        req->deleteLater();
    });
    ServerSettings settings;
    settings.keepAlive = true;
    settings.dateHeader = false;
    server.setSettings(settings);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    // Both requests go out in one write, so the second can reach the parser while the answer to
    // the first is still on its way out.
    client.write("GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\nHost: a\r\n\r\n");
    QByteArray received;
    QTRY_VERIFY((received += client.readAll()).endsWith("/b"));
    const qsizetype first = received.indexOf("/a");
    const qsizetype interim = received.indexOf("HTTP/1.1 104 Upload Resumption Supported\r\n"
                                               "Location: /uploads/b\r\n\r\n");
    // Searching from the end finds the status line of the second answer. The offsets must then
    // rise in this order: first body, interim response, second status line.
    const qsizetype second = received.lastIndexOf("HTTP/1.1 200 OK\r\n");
    QVERIFY2(first > 0 && interim > first && second > interim, received.constData());
}

// The count is of 100 responses in everything the client receives. The second row expects 1 as
// well: the application's own must replace the library's, not join it.
void tst_Informational::continueGoesOutOnce_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<bool>("ownContinue");
    QTest::addColumn<int>("continues");
    QTest::newRow("library's own") << QByteArray("HTTP/1.1") << false << 1;
    QTest::newRow("application's, none of the library") << QByteArray("HTTP/1.1") << true << 1;
    QTest::newRow("none to an http/1.0 client") << QByteArray("HTTP/1.0") << false << 0;
}

// "Expect: 100-continue" is answered once, by the library or by the application, and never to
// an HTTP/1.0 client, which would take it for the final response.
void tst_Informational::continueGoesOutOnce()
{
    QFETCH(QByteArray, version);
    QFETCH(bool, ownContinue);
    QFETCH(int, continues);
    // Declared before the server, since the stream made in the handler writes into it.
    QBuffer body;
    body.open(QIODevice::WriteOnly);
    TestServer server([&](HttpRequest* req) {
        // Goes out before the stream for the body is created. The count at the end then shows that
        // creating the stream adds no second 100.
        if (ownContinue)
            QVERIFY(req->writeInformational(100));
        DataStream* stream = req->createDataStreamFromClient(&body, 5, 4096);
        QObject::connect(stream, &DataStream::signalDone, req,
                         [req]() { req->write(200, "ok", QStringLiteral("text/plain")); });
    });
    ServerSettings settings;
    // The client below holds its body back until it has seen the 100. In the row where the handler
    // sends that 100, the handler therefore has to run when the head is complete, before any of
    // the body is there.
    settings.handOverAtHead = true;
    server.setSettings(settings);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write("PUT /f " + version
                 + "\r\nHost: a\r\nContent-Length: 5\r\n"
                   "Expect: 100-continue\r\n\r\n");
    QByteArray received;
    // The whole of what has arrived must equal the 100 response, so nothing else may go out before
    // the body is sent.
    if (continues) {
        QTRY_COMPARE((received += client.readAll()), QByteArray("HTTP/1.1 100 Continue\r\n\r\n"));
    } else {
        // Silence cannot be waited for, so the event loop runs for a fixed 50 ms, and after that
        // nothing may have arrived.
        QTest::qWait(50);
        QCOMPARE(client.readAll(), QByteArray());
    }
    client.write("hello");
    QTRY_VERIFY((received += client.readAll()).endsWith("ok"));
    // Checked again over the complete exchange, because a second 100 could also follow once the
    // body has come in.
    QCOMPARE(received.count("100 Continue"), continues);
    QCOMPARE(body.data(), QByteArray("hello"));
}

// What expected means depends on the program: for the Python scripts it is the complete standard
// output, for curl a fragment of standard error, where -v prints the headers.
void tst_Informational::readByOtherClients_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("expected");
    // h11 is strict: it refuses a malformed status line, a bad header or a body on a 1xx.
    const QString h11 = QStringLiteral(R"(
import socket, sys, h11
sock = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
conn = h11.Connection(h11.CLIENT)
sock.sendall(conn.send(h11.Request(method="GET", target="/x", headers=[("Host", "a")])))
sock.sendall(conn.send(h11.EndOfMessage()))
out = []
while True:
    event = conn.next_event()
    if event is h11.NEED_DATA:
        conn.receive_data(sock.recv(65536))
        continue
    if isinstance(event, (h11.InformationalResponse, h11.Response)):
        out.append("%d %s" % (event.status_code, ",".join(
            "%s=%s" % (k.decode(), v.decode()) for k, v in event.headers
            if k in (b"location", b"upload-draft-interop-version"))))
    elif isinstance(event, h11.Data):
        out.append(bytes(event.data).decode())
    elif isinstance(event, h11.EndOfMessage):
        break
print("|".join(out))
)");
    // h11 reports header names in lower case, hence the spelling here. The script joins its events
    // with "|": the 104 with its two headers, the 200 with an empty list as the filter drops its
    // other headers, then the body. The newline comes from print.
    QTest::newRow("python h11")
            << QStringLiteral("python3") << QStringList{ QStringLiteral("-c"), h11 }
            << QByteArray("104 location=/uploads/abc,upload-draft-interop-version=10|"
                          "200 |done\n");
    // http.client reads past a 100 (only that status) to the final response.
    const QString httpClient = QStringLiteral(R"(
import http.client, sys
conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=5)
conn.request("GET", "/continue")
response = conn.getresponse()
print(response.status, response.read().decode())
)");
    QTest::newRow("python http.client, 100")
            << QStringLiteral("python3") << QStringList{ QStringLiteral("-c"), httpClient }
            << QByteArray("200 done\n");
    // With -s there is no progress meter in standard error, and -v marks received header lines
    // with "< ". The limit of 5 seconds ends curl before the runner's own wait of 8 seconds does.
    QTest::newRow("curl -v") << QStringLiteral("curl")
                             << QStringList{ QStringLiteral("-sv"), QStringLiteral("-m"),
                                             QStringLiteral("5") }
                             << QByteArray("< HTTP/1.1 104 Upload Resumption Supported\r\n"
                                           "< Location: /uploads/abc\r\n"
                                           "< Upload-Draft-Interop-Version: 10\r\n");
}

// Clients written by others read the interim response and then the final one.
void tst_Informational::readByOtherClients()
{
    QFETCH(QString, program);
    // A copy that is changed below: the server's port is known only once the server runs.
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, expected);
    // Debian's python3-h11 belongs to the system's interpreter, whatever else is on the PATH.
    const QString path = program == QLatin1String("python3") && QFile::exists("/usr/bin/python3")
            ? QStringLiteral("/usr/bin/python3")
            : QStandardPaths::findExecutable(program);
    VESK_REQUIRE_TOOL(!path.isEmpty(), "the client is not installed");
    TestServer server([](HttpRequest* req) {
        if (req->url().path() == QLatin1String("/continue"))
            req->writeInformational(100, { { "X-Note", "go on" } });
        else
            req->writeInformational(
                    104,
                    { { "Location", "/uploads/abc" }, { "Upload-Draft-Interop-Version", "10" } });
        req->write(200, "done", QStringLiteral("text/plain"));
    });
    const QString port = QString::number(server.port());
    // The scripts read the port as sys.argv[1] and choose the path themselves, while curl needs
    // the whole URL.
    if (program == QLatin1String("python3"))
        arguments.append(port);
    else
        arguments.append(QStringLiteral("http://127.0.0.1:%1/x").arg(port));
    QProcess process;
    process.start(path, arguments);
    // Polls the state instead of blocking in waitForFinished: the server answers from this same
    // event loop, so a blocked test would leave the client without a response.
    QTRY_COMPARE_WITH_TIMEOUT(process.state(), QProcess::NotRunning, 8000);
    const QByteArray out = process.readAllStandardOutput();
    const QByteArray err = process.readAllStandardError();
    // A missing module shows up only once the script runs, so it is recognised by Python's message
    // before the exit code is judged.
    if (program == QLatin1String("python3") && err.contains("No module named 'h11'"))
        VESK_REQUIRE_TOOL(false, "python3-h11 is not installed");
    QVERIFY2(process.exitCode() == 0, err.constData());
    if (program == QLatin1String("curl")) {
        QVERIFY2(err.contains(expected), err.constData());
        // The final response follows, and its body is what curl prints.
        QVERIFY2(err.indexOf("< HTTP/1.1 200 OK") > err.indexOf("< HTTP/1.1 104"), err.constData());
        QCOMPARE(out, QByteArray("done"));
    } else {
        QCOMPARE(out, expected);
    }
}

// A QCoreApplication is enough here: sockets and QProcess need its event loop but no display.
QTEST_GUILESS_MAIN(tst_Informational)
#include "tst_informational.moc"
