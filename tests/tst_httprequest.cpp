// SPDX-License-Identifier: MIT
#include <vesk/HttpRequest.h>

#include "testsupport.h"

#include <vesk/DataStream.h>

#include <QBuffer>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTest>

#include <algorithm>

using namespace vesk;
using namespace vesk::test;

using Headers = QMap<QString, QString>;

namespace {

/** What the application saw of a request when it was handed over. */
struct Seen
{
    QString method;
    QString url;
    QString query;
    Headers headers;
    qint64 contentLength = 0;
    qint64 prebodySize = 0;
};

Seen snapshot(HttpRequest* req)
{
    return { req->methodString(),     req->url().toString(),
             req->query().toString(), req->requestHeaders(),
             req->contentLength(),    req->contentLength() - req->availableBytes() };
}

/**
 * Streams request bodies into buffers of its own. Streaming runs on after the handler
 * returns; `done` counts the streams that delivered every byte.
 */
class BodySink
{
public:
    void start(HttpRequest* req, qint64 size)
    {
        auto* buffer = new QBuffer(&mHolder);
        buffer->open(QIODevice::WriteOnly);
        buffers.append(buffer);
        QObject::connect(req->createDataStreamFromClient(buffer, size, 4096),
                         &DataStream::signalDone, &mHolder, [this]() { ++done; });
    }
    QByteArray body(qsizetype i) const { return buffers.at(i)->data(); }

    QList<QBuffer*> buffers;
    int done = 0;

private:
    QObject mHolder;
};

} // namespace

class tst_HttpRequest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Reception
    void parsesRequest_data();
    void parsesRequest();
    void parsesRequestCutAnywhere_data();
    void parsesRequestCutAnywhere();
    void rejectsBadInput_data();
    void rejectsBadInput();
    void dropsClientThatLeavesMidHead();
    void answersExpectContinue_data();
    void answersExpectContinue();
    void recognisesUpgrade_data();
    void recognisesUpgrade();
    void logsReceptionSteps();
    void escapesRequestTextInLog_data();
    void escapesRequestTextInLog();
    void releasesSocketsOfEndedConnections();
    // Responses
    void writesResponse_data();
    void writesResponse();
    void redactsCredentialsInLog_data();
    void redactsCredentialsInLog();
    void tellsClientsToReconnect();
    void writesReasonPhrases_data();
    void writesReasonPhrases();
    void writesHeadOnly();
    void redactsConfiguredHeaders();
    void looksUpHeadersInAnyCase();
    void describesClientAndArrival();
    void deliversEarlyAnswerToSendingClient_data();
    void deliversEarlyAnswerToSendingClient();
};

// --- Reception ---

void tst_HttpRequest::parsesRequest_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("query");
    QTest::addColumn<Headers>("headers");
    QTest::addColumn<qint64>("contentLength");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("origin form with query")
            << QByteArray("GET /index.html?x=1&y=2 HTTP/1.1\r\nHost: example.com\r\n\r\n") << "GET"
            << "/index.html?x=1&y=2"
            << "x=1&y=2" << Headers{ { "Host", "example.com" } } << qint64(0) << QByteArray();
    QTest::newRow("percent escapes stay") << QByteArray("GET /a%20b HTTP/1.1\r\n\r\n") << "GET"
                                          << "/a%2520b"
                                          << "" << Headers{} << qint64(0) << QByteArray();
    QTest::newRow("absolute form, high port")
            << QByteArray("GET http://user@example.com:40000/p?q=1#frag HTTP/1.1\r\n\r\n") << "GET"
            << "http://user@example.com:40000/p?q=1"
            << "q=1" << Headers{} << qint64(0) << QByteArray();
    QTest::newRow("absolute form, port 0")
            << QByteArray("GET http://example.com:0/ HTTP/1.1\r\n\r\n") << "GET"
            << "http://example.com:0/"
            << "" << Headers{} << qint64(0) << QByteArray();
    QTest::newRow("absolute form, port 65535")
            << QByteArray("GET http://example.com:65535/ HTTP/1.1\r\n\r\n") << "GET"
            << "http://example.com:65535/"
            << "" << Headers{} << qint64(0) << QByteArray();
    QTest::newRow("repeated and case-distinct names")
            << QByteArray("GET / HTTP/1.1\r\nAccept: a\r\nAccept: b\r\nX-A: 1\r\nx-a: 2\r\n\r\n")
            << "GET"
            << "/"
            << "" << Headers{ { "Accept", "b" }, { "X-A", "1" }, { "x-a", "2" } } << qint64(0)
            << QByteArray();
    QTest::newRow("utf-8 value") << QByteArray("GET / HTTP/1.1\r\nX-Name: Gr\xc3\xbc\xc3\x9f"
                                               "e\r\n\r\n")
                                 << "GET"
                                 << "/"
                                 << "" << Headers{ { "X-Name", "Grüße" } } << qint64(0)
                                 << QByteArray();
    QTest::newRow("body with head")
            << QByteArray("POST /up HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello") << "POST"
            << "/up"
            << "" << Headers{ { "Content-Length", "5" } } << qint64(5) << QByteArray("hello");
    QTest::newRow("lower-case content-length")
            << QByteArray("PUT /f HTTP/1.1\r\ncontent-length: 3\r\n\r\nabc") << "PUT"
            << "/f"
            << "" << Headers{ { "content-length", "3" } } << qint64(3) << QByteArray("abc");
    QTest::newRow("empty value") << QByteArray("DELETE /x HTTP/1.1\r\nX-Empty:\r\n\r\n") << "DELETE"
                                 << "/x"
                                 << "" << Headers{ { "X-Empty", "" } } << qint64(0) << QByteArray();
    // One request per connection: what follows the first one is never parsed.
    QTest::newRow("pipelined request ignored")
            << QByteArray("GET /first HTTP/1.1\r\nX-One: 1\r\n\r\n"
                          "POST /second HTTP/1.1\r\nContent-Length: 99\r\nX-Two: 2\r\n\r\n")
            << "GET"
            << "/first"
            << "" << Headers{ { "X-One", "1" } } << qint64(0) << QByteArray();
    // Every chunk of the read, not only the last; the trailers change nothing.
    QTest::newRow("chunked body, trailers dropped")
            << QByteArray("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "3\r\nabc\r\n4\r\ndefg\r\n2\r\nhi\r\n0\r\n"
                          "Content-Length: 99999\r\nUpgrade: websocket\r\n\r\n")
            << "POST"
            << "/c"
            << "" << Headers{ { "Transfer-Encoding", "chunked" } } << qint64(0)
            << QByteArray("abcdefghi");
    QByteArray big(20000, Qt::Uninitialized);
    for (int i = 0; i < big.size(); ++i)
        big[i] = char('a' + i % 26);
    QTest::newRow("body beyond one read")
            << "POST /big HTTP/1.1\r\nContent-Length: 20000\r\n\r\n" + big << "POST"
            << "/big"
            << "" << Headers{ { "Content-Length", "20000" } } << qint64(20000) << big;
}

void tst_HttpRequest::parsesRequest()
{
    QFETCH(QByteArray, raw);
    QFETCH(QString, method);
    QFETCH(QString, url);
    QFETCH(QString, query);
    QFETCH(Headers, headers);
    QFETCH(qint64, contentLength);
    QFETCH(QByteArray, body);

    const bool chunked = raw.contains("chunked");

    QList<Seen> seen;
    BodySink sink;
    TestServer server([&](HttpRequest* req) {
        seen.append(snapshot(req));
        // A chunked body is left framed in the socket; only the decoded prebody is compared.
        sink.start(req, chunked ? seen.last().prebodySize : req->contentLength());
    });
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write(raw);
    QTRY_COMPARE(seen.size(), 1);
    QCOMPARE(seen.first().method, method);
    QCOMPARE(seen.first().url, url);
    QCOMPARE(seen.first().query, query);
    QCOMPARE(seen.first().headers, headers);
    QCOMPARE(seen.first().contentLength, contentLength);
    QTRY_COMPARE(sink.done, 1);
    QCOMPARE(sink.body(0), body);
    // At most one read of 10000 bytes, less the head, is parsed; the rest stays in the socket.
    const qint64 head = raw.indexOf("\r\n\r\n") + 4;
    QVERIFY(body.isEmpty() || seen.first().prebodySize > 0);
    QVERIFY2(seen.first().prebodySize <= 10000 - head,
             qPrintable(QString::number(seen.first().prebodySize)));
    QCOMPARE(server.log->count(QStringLiteral("DEBUG on_message_begin")), 1);
    QCOMPARE(server.logged(QStringLiteral("ERROR")), QStringList());
    QCOMPARE(server.logged(QStringLiteral("DEBUG signalUpgrade")), QStringList());
}

void tst_HttpRequest::parsesRequestCutAnywhere_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("target and headers")
            << QByteArray("GET /public/secret?x=1 HTTP/1.1\r\nHost: example.com\r\n"
                          "Content-Type: text/plain\r\nX-Name: Gr\xc3\xbc\xc3\x9f"
                          "e\r\n\r\n")
            << QByteArray();
    QTest::newRow("absolute form")
            << QByteArray("GET http://u@example.com:8080/p HTTP/1.1\r\nX-Empty:\r\n\r\n")
            << QByteArray();
    QTest::newRow("content-length body")
            << QByteArray("POST /upload HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world")
            << QByteArray("hello world");
    QTest::newRow("chunked body") << QByteArray(
            "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
            "3\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n")
                                  << QByteArray("abcde");
}

// The outcome must not depend on where the network cut the bytes: every element of the head
// may be split by the end of a read, at any byte.
void tst_HttpRequest::parsesRequestCutAnywhere()
{
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, body);
    const bool chunked = raw.contains("chunked");

    QList<Seen> seen;
    BodySink sink;
    TestServer server([&](HttpRequest* req) {
        seen.append(snapshot(req));
        // A chunked body is left framed in the socket; only the decoded prebody is compared.
        sink.start(req, chunked ? seen.last().prebodySize : req->contentLength());
    });
    for (int cut = 0; cut < raw.size(); ++cut) {
        QTcpSocket client;
        QVERIFY(connectClient(client, server.port()));
        QVERIFY(writeInPieces(server, client, raw, cut == 0 ? QList<int>{} : QList<int>{ cut }));
        QTRY_COMPARE(seen.size(), cut + 1);
        const Seen& whole = seen.first();
        const Seen& got = seen.last();
        QVERIFY2(server.logged(QStringLiteral("ERROR")).isEmpty(),
                 qPrintable(QString::number(cut)));
        QCOMPARE(got.method, whole.method);
        QCOMPARE(got.url, whole.url);
        QCOMPARE(got.headers, whole.headers);
        QCOMPARE(got.contentLength, whole.contentLength);
        if (body.isEmpty())
            continue;
        QTRY_COMPARE(sink.done, cut + 1);
        if (chunked)
            QVERIFY2(body.startsWith(sink.body(cut)), sink.body(cut).constData());
        else
            QCOMPARE(sink.body(cut), body);
    }
    QVERIFY(!seen.first().url.isEmpty());
    QVERIFY(!seen.first().headers.contains(QStringLiteral("X-Trailer")));
}

void tst_HttpRequest::rejectsBadInput_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("unknown method") << QByteArray("BREW / HTTP/1.1\r\n\r\n")
                                    << QStringList{ "ERROR http parser error: HPE_INVALID_METHOD" };
    QTest::newRow("bad version") << QByteArray("GET / HTTP/x.1\r\n\r\n")
                                 << QStringList{ "ERROR http parser error: HPE_INVALID_VERSION" };
    QTest::newRow("connect authority form")
            << QByteArray("CONNECT example.com:443 HTTP/1.1\r\n\r\n")
            << QStringList{ "DEBUG could not determine url! example.com:443",
                            "ERROR http parser error: HPE_CB_url" };
    QTest::newRow("port out of range")
            << QByteArray("GET http://example.com:65536/ HTTP/1.1\r\n\r\n")
            << QStringList{ "DEBUG could not determine url! http://example.com:65536/",
                            "ERROR http parser error: HPE_CB_url" };
    QTest::newRow("content-length not a number")
            << QByteArray("POST / HTTP/1.1\r\nContent-Length: 12a\r\n\r\n")
            << QStringList{ "ERROR http parser error: HPE_INVALID_CONTENT_LENGTH" };
    QTest::newRow("content-length beyond 64 bits")
            << QByteArray("POST / HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\nx")
            << QStringList{ "ERROR slotReadyRead: invalid content length: 9223372036854775808" };
    QTest::newRow("two content-lengths")
            << QByteArray("POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\nab")
            << QStringList{ "ERROR http parser error: HPE_UNEXPECTED_CONTENT_LENGTH" };
    QTest::newRow("head over 80 KiB")
            << QByteArray("GET / HTTP/1.1\r\nX-Big: " + QByteArray(90000, 'a') + "\r\n\r\n")
            << QStringList{ "ERROR http parser error: HPE_HEADER_OVERFLOW" };
}

void tst_HttpRequest::rejectsBadInput()
{
    QFETCH(QByteArray, raw);
    QFETCH(QStringList, lines);
    TestServer server([](HttpRequest* req) {
        req->write(200, "ok", QStringLiteral("text/plain"));
        req->deleteLater();
    });
    QTcpSocket client;
    QSignalSpy closed(&client, &QTcpSocket::disconnected);
    QVERIFY(connectClient(client, server.port()));
    client.write(raw);
    QTRY_COMPARE(closed.size(), 1);
    QCOMPARE(client.readAll(), QByteArray());
    QCOMPARE(server.requests.size(), 0);
    QCOMPARE(server.logged(QStringLiteral("ERROR")), lines.filter(QStringLiteral("ERROR")));
    for (const QString& line : lines)
        QVERIFY2(server.log->contains(line), qPrintable(line));
    QTRY_COMPARE(server.findChildren<HttpRequest*>().size(), 0);

    // The server is unharmed: the next client is served.
    QTcpSocket next;
    QVERIFY(connectClient(next, server.port()));
    next.write("GET / HTTP/1.1\r\n\r\n");
    QVERIFY(readUntilClosed(next).endsWith("\r\n\r\nok"));
}

void tst_HttpRequest::dropsClientThatLeavesMidHead()
{
    TestServer server;
    {
        QTcpSocket client;
        QVERIFY(connectClient(client, server.port()));
        client.write("GET /slow HTTP/1.1\r\nHost: exa");
        QTRY_COMPARE(server.logged(QStringLiteral("DEBUG slotReadyRead: commit")).size(), 1);
        QTest::ignoreMessage(QtWarningMsg, "Client disconnected himself!!");
        client.disconnectFromHost();
        QTRY_COMPARE(server.log->count(QStringLiteral("DEBUG ~HttpRequest")), 1);
    }
    QCOMPARE(server.requests.size(), 0);
    QTRY_COMPARE(server.findChildren<HttpRequest*>().size(), 0);
}

void tst_HttpRequest::answersExpectContinue_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QList<int>>("cuts");
    QTest::addColumn<int>("interimAfter"); // the piece the interim answer follows, or -1
    QTest::addColumn<QByteArray>("body");
    const auto headEnd = [](const QByteArray& raw) { return int(raw.indexOf("\r\n\r\n")) + 4; };

    const QByteArray plain =
            "PUT /f HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhello";
    QTest::newRow("head in one read")
            << plain << QList<int>{ headEnd(plain) } << 0 << QByteArray("hello");
    const QByteArray otherCase =
            "PUT /f HTTP/1.1\r\nContent-Length: 5\r\nexpect: 100-Continue\r\n\r\nhello";
    QTest::newRow("value in other case")
            << otherCase << QList<int>{ headEnd(otherCase) } << 0 << QByteArray("hello");
    // The header is complete before the head is: the interim answer waits for the blank line.
    const int end = headEnd(plain);
    QTest::newRow("blank line in a read of its own")
            << plain << QList<int>{ end - 2, end, end + 2 } << 1 << QByteArray("hello");
    // A chunk size line alone is a read with the head complete and still no body.
    const QByteArray chunked =
            "PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"
            "5\r\nhello\r\n0\r\n\r\n";
    QTest::newRow("chunk size before its data")
            << chunked << QList<int>{ headEnd(chunked), headEnd(chunked) + 3 } << 0
            << QByteArray("hello");
    const QByteArray other = "PUT /f HTTP/1.1\r\nContent-Length: 5\r\nExpect: 200-ok\r\n\r\nhello";
    QTest::newRow("other expectation")
            << other << QList<int>{ headEnd(other) } << -1 << QByteArray("hello");
}

// The client waits for "100 Continue" before it sends the body: it comes once, as soon as the
// head is complete, and only when the client asked for it.
void tst_HttpRequest::answersExpectContinue()
{
    QFETCH(QByteArray, raw);
    QFETCH(QList<int>, cuts);
    QFETCH(int, interimAfter);
    QFETCH(QByteArray, body);
    BodySink sink;
    TestServer server([&](HttpRequest* req) {
        const Seen seen = snapshot(req);
        sink.start(req,
                   seen.headers.contains("Transfer-Encoding") ? seen.prebodySize
                                                              : seen.contentLength);
    });
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    cuts.append(int(raw.size()));
    int from = 0;
    for (int piece = 0; piece < cuts.size(); ++piece) {
        const qsizetype reads = server.reads();
        client.write(raw.mid(from, cuts.at(piece) - from));
        from = cuts.at(piece);
        QTRY_VERIFY(server.reads() > reads);
        if (piece == interimAfter) {
            QByteArray interim;
            QTRY_COMPARE((interim += client.readAll()),
                         QByteArray("HTTP/1.1 100 Continue\r\n\r\n"));
        } else {
            QTest::qWait(50);
            QCOMPARE(client.readAll(), QByteArray());
        }
    }
    QTRY_COMPARE(sink.done, 1);
    QCOMPARE(sink.body(0), body);
}

void tst_HttpRequest::recognisesUpgrade_data()
{
    QTest::addColumn<QByteArray>("upgradeLine");
    QTest::addColumn<bool>("upgrade");
    QTest::newRow("websocket") << QByteArray("Upgrade: websocket") << true;
    QTest::newRow("value in other case") << QByteArray("Upgrade: WebSocket") << true;
    QTest::newRow("name in lower case") << QByteArray("upgrade: websocket") << true;
    QTest::newRow("other protocol") << QByteArray("Upgrade: h2c") << false;
}

void tst_HttpRequest::recognisesUpgrade()
{
    QFETCH(QByteArray, upgradeLine);
    QFETCH(bool, upgrade);
    TestServer server;
    QTcpSocket client;
    QSignalSpy closed(&client, &QTcpSocket::disconnected);
    QVERIFY(connectClient(client, server.port()));
    if (upgrade)
        QTest::ignoreMessage(QtWarningMsg, "Client disconnected himself!!");
    client.write("GET /ws HTTP/1.1\r\nConnection: Upgrade\r\n" + upgradeLine + "\r\n\r\n");
    if (upgrade) {
        QTRY_COMPARE(closed.size(), 1);
        QCOMPARE(server.requests.size(), 0);
        QCOMPARE(server.logged(QStringLiteral("DEBUG slotReadyRead: Upgrade: ")).size(), 1);
    } else {
        QTRY_COMPARE(server.requests.size(), 1);
        QVERIFY(server.logged(QStringLiteral("DEBUG signalUpgrade")).isEmpty());
    }
}

void tst_HttpRequest::logsReceptionSteps()
{
    TestServer server;
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write("GET /p?a=1 HTTP/1.1\r\nHost: h\r\nAuthorization: Basic c2VjcmV0\r\n"
                 "X-Esc: \x1b[2J\r\n\r\n");
    QTRY_COMPARE(server.requests.size(), 1);
    const QStringList expected{
        "DEBUG listen",
        "DEBUG newConnection",
        "DEBUG nextPendingConnection",
        "DEBUG HttpRequest c_tor",
        "DEBUG slotReadyRead",
        "DEBUG slotReadyRead: bytes available",
        "DEBUG on_message_begin",
        "DEBUG on_url '/p?a=1'",
        "DEBUG final url = /p?a=1",
        "DEBUG on_header_field",
        "DEBUG on_header_value",
        "DEBUG added header: Host = h",
        "DEBUG on_header_field",
        "DEBUG on_header_value",
        "DEBUG added header: Authorization = <redacted>",
        "DEBUG on_header_field",
        "DEBUG on_header_value",
        "DEBUG added header: X-Esc = \\x1b[2J",
        "DEBUG on_headers_complete",
        "DEBUG on_message_complete",
        "DEBUG slotReadyRead: now marked as done",
        "DEBUG slotReadyRead: method = GET",
        "DEBUG slotReadyRead: already read 0 / 0 bytes",
        "DEBUG signalReady",
    };
    QCOMPARE(*server.log, expected);
    QCOMPARE(server.requests.first()->toString(),
             QStringLiteral("HttpRequest(url = '/p?a=1', method = GET)"));

    // Later notifications are ignored once the request is complete.
    client.write("more");
    QTRY_COMPARE(
            server.logged(QStringLiteral("DEBUG slotReadyRead: already marked as done")).size(), 1);
}

void tst_HttpRequest::escapesRequestTextInLog_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QStringList>("lines");
    // The parser lets a tab and any byte above 0x7f through in a target, U+202E among them.
    QTest::newRow("target") << QByteArray("GET /a\tb\xe2\x80\xae HTTP/1.1\r\n\r\n")
                            << QStringList{ "DEBUG on_url '/a\\x09b\\u202e'",
                                            "DEBUG final url = /a%09b\\u202e" };
    QTest::newRow("unparsable target")
            << QByteArray("CONNECT example.com:443/\xe2\x80\xae HTTP/1.1\r\n\r\n")
            << QStringList{ "DEBUG on_url 'example.com:443/\\u202e'",
                            "DEBUG could not determine url! example.com:443/\\u202e" };
    QTest::newRow("header value")
            << QByteArray("GET / HTTP/1.1\r\nX-Esc: \x1b[2Ja\xc2\x85\xe2\x80\xae\r\n\r\n")
            << QStringList{ "DEBUG added header: X-Esc = \\x1b[2Ja\\x85\\u202e" };
}

// Text from the client reaches the trace escaped: no control character, no line break and no
// bidirectional override, in whatever line it appears.
void tst_HttpRequest::escapesRequestTextInLog()
{
    QFETCH(QByteArray, raw);
    QFETCH(QStringList, lines);
    TestServer server([](HttpRequest* req) { req->deleteLater(); });
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write(raw);
    QTRY_COMPARE(server.log->count(QStringLiteral("DEBUG ~HttpRequest")), 1);
    for (const QString& line : lines)
        QVERIFY2(server.log->contains(line), qPrintable(server.log->join(QLatin1Char('\n'))));
}

void tst_HttpRequest::releasesSocketsOfEndedConnections()
{
    TestServer server([](HttpRequest* req) {
        req->write(200, QByteArray(100000, 'x'), QStringLiteral("application/octet-stream"));
        // Deleting at once: the queued response still goes out before the socket goes.
        delete req;
    });
    for (int i = 0; i < 5; ++i) {
        QTcpSocket client;
        QVERIFY(connectClient(client, server.port()));
        client.write("GET / HTTP/1.1\r\n\r\n");
        const QByteArray answer = readUntilClosed(client);
        QVERIFY(answer.endsWith(QByteArray(100000, 'x')));
        QVERIFY(answer.contains("Content-Length: 100000\r\n"));
    }
    QTRY_COMPARE(server.liveSockets(), 0);
    QCOMPARE(server.liveRequests(), 0);
}

// --- Responses ---

namespace {

/** One response of a table row: headers to add, then a byte or JSON write. */
struct Reply
{
    QStringList headers; // name, value, name, value, ...
    int status = 200;
    QByteArray body;
    QString contentType;
    bool json = false;
    QJsonValue jsonValue;
    bool stream = false;
};

} // namespace

Q_DECLARE_METATYPE(Reply)
Q_DECLARE_METATYPE(QList<Reply>)

namespace {

Reply bytes(int status, const QByteArray& body, const QString& type,
            const QStringList& headers = {})
{
    Reply r;
    r.status = status;
    r.body = body;
    r.contentType = type;
    r.headers = headers;
    return r;
}

Reply streamed(int status, const QByteArray& body, const QString& type)
{
    Reply r = bytes(status, body, type);
    r.stream = true;
    return r;
}

Reply json(const QJsonValue& value)
{
    Reply r;
    r.json = true;
    r.jsonValue = value;
    return r;
}

QByteArray jsonResponse(const QByteArray& body)
{
    return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\nContent-Type: application/json\r\n\r\n" + body;
}

} // namespace

void tst_HttpRequest::writesResponse_data()
{
    QTest::addColumn<QList<Reply>>("replies");
    QTest::addColumn<QByteArray>("wire");

    QTest::newRow("application headers in map order")
            << QList<Reply>{ bytes(200, "hello", "text/plain",
                                   { "X-Request-Id", "7", "Access-Control-Allow-Origin", "*" }) }
            << QByteArray("HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\n"
                          "Connection: close\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n"
                          "X-Request-Id: 7\r\n\r\nhello");
    QTest::newRow("404 is OK too")
            << QList<Reply>{ bytes(404, "no", "text/plain") }
            << QByteArray("HTTP/1.1 404 OK\r\nConnection: close\r\nContent-Length: 2\r\n"
                          "Content-Type: text/plain\r\n\r\nno");
    QTest::newRow("negative status")
            << QList<Reply>{ bytes(-1, "", "") }
            << QByteArray("HTTP/1.1 -1 OK\r\nConnection: close\r\nContent-Length: 0\r\n"
                          "Content-Type: \r\n\r\n");
    QTest::newRow("library headers replace application ones")
            << QList<Reply>{ bytes(200, "abc", "text/html",
                                   { "Content-Length", "99", "Content-Type", "x", "Connection",
                                     "keep-alive" }) }
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n"
                          "Content-Type: text/html\r\n\r\nabc");
    QTest::newRow("lower-case name is its own line")
            << QList<Reply>{ bytes(200, "abc", "text/html", { "content-type", "x" }) }
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n"
                          "Content-Type: text/html\r\ncontent-type: x\r\n\r\nabc");
    QTest::newRow("placeholders and utf-8 verbatim")
            << QList<Reply>{ bytes(200, "", "text/plain", { "X-%1", "%1 %2 Grüße" }) }
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n"
                          "Content-Type: text/plain\r\nX-%1: %1 %2 Gr\xc3\xbc\xc3\x9f"
                          "e\r\n\r\n");
    QTest::newRow("no response splitting")
            << QList<Reply>{ bytes(200, "", "text/plain\r\nX-Evil: 1",
                                   { "Content-Disposition",
                                     QStringLiteral("a\r\n\r\nHTTP/1.1 200 OK") + QChar(0),
                                     "X-Bad\nName", "v", "X-Name",
                                     QString::fromUtf8("\xc3\xa9\r\nX-Injected: 1") }) }
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n"
                          "Content-Disposition: a    HTTP/1.1 200 OK \r\nContent-Length: 0\r\n"
                          "Content-Type: text/plain  X-Evil: 1\r\nX-Bad Name: v\r\n"
                          "X-Name: \xc3\xa9  X-Injected: 1\r\n\r\n");
    QTest::newRow("two writes")
            << QList<Reply>{ bytes(200, "one", "text/plain"), bytes(201, "two!", "text/x") }
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n"
                          "Content-Type: text/plain\r\n\r\none"
                          "HTTP/1.1 201 OK\r\nConnection: close\r\nContent-Length: 4\r\n"
                          "Content-Type: text/x\r\n\r\ntwo!");
    // A stream's head and body come after what was written before it.
    QTest::newRow("write then stream")
            << QList<Reply>{ bytes(200, "one", "text/plain"), streamed(202, "three", "text/y") }
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n"
                          "Content-Type: text/plain\r\n\r\none"
                          "HTTP/1.1 202 OK\r\nConnection: close\r\nContent-Length: 5\r\n"
                          "Content-Type: text/y\r\n\r\nthree");
    QTest::newRow("json array") << QList<Reply>{ json(QJsonArray{ 1, 2 }) }
                                << jsonResponse("[\n    1,\n    2\n]\n");
    QTest::newRow("json object") << QList<Reply>{ json(QJsonObject{ { "a", "b" } }) }
                                 << jsonResponse("{\n    \"a\": \"b\"\n}\n");
    QTest::newRow("json number") << QList<Reply>{ json(42) } << jsonResponse("42");
    QTest::newRow("json fraction") << QList<Reply>{ json(0.5) } << jsonResponse("0.5");
    QTest::newRow("json string") << QList<Reply>{ json(QStringLiteral("a\"b\n")) }
                                 << jsonResponse("\"a\\\"b\\n\"");
    QTest::newRow("json bool") << QList<Reply>{ json(true) } << jsonResponse("true");
    QTest::newRow("json null") << QList<Reply>{ json(QJsonValue::Null) } << jsonResponse("null");
    QTest::newRow("json undefined")
            << QList<Reply>{ json(QJsonValue::Undefined) } << jsonResponse("null");
}

void tst_HttpRequest::writesResponse()
{
    QFETCH(QList<Reply>, replies);
    QFETCH(QByteArray, wire);
    TestServer server([&](HttpRequest* req) {
        for (const Reply& r : replies) {
            for (int i = 0; i + 1 < r.headers.size(); i += 2)
                req->addHeader(r.headers.at(i), r.headers.at(i + 1));
            if (r.stream) {
                auto* source = new QBuffer(req);
                source->setData(r.body);
                source->open(QIODevice::ReadOnly);
                DataStream* stream = req->createDataStreamToClient(r.status, r.contentType, source,
                                                                   r.body.size(), 4096);
                connect(stream, &DataStream::signalDone, req, &QObject::deleteLater);
                return;
            }
            if (r.json)
                req->write(r.status, r.jsonValue);
            else
                req->write(r.status, r.body, r.contentType);
        }
        req->deleteLater();
    });
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write("GET / HTTP/1.1\r\n\r\n");
    QCOMPARE(readUntilClosed(client), wire);
    const auto written = std::count_if(replies.cbegin(), replies.cend(),
                                       [](const Reply& r) { return !r.stream; });
    QCOMPARE(server.logged(QStringLiteral("DEBUG write to client: status = ")).size(), written);
}

void tst_HttpRequest::redactsCredentialsInLog_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("response");
    QTest::newRow("authorization") << "Authorization" << false;
    QTest::newRow("proxy-authorization") << "Proxy-Authorization" << false;
    QTest::newRow("cookie") << "Cookie" << false;
    QTest::newRow("cookie in lower case") << "cookie" << false;
    QTest::newRow("set-cookie") << "Set-Cookie" << true;
    QTest::newRow("set-cookie in lower case") << "set-cookie" << true;
}

// Credentials reach the application and the client untouched; only the trace leaves them out.
void tst_HttpRequest::redactsCredentialsInLog()
{
    QFETCH(QString, name);
    QFETCH(bool, response);
    const QString secret = QStringLiteral("id=s3cr3t");
    QString received;
    TestServer server([&](HttpRequest* req) {
        received = req->requestHeaders().value(name);
        if (response)
            req->addHeader(name, secret);
        req->write(200, "", QStringLiteral("text/plain"));
        req->deleteLater();
    });
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    QByteArray request = "GET / HTTP/1.1\r\nHost: h\r\n";
    if (!response)
        request += name.toLatin1() + ": " + secret.toLatin1() + "\r\n";
    client.write(request + "\r\n");
    const QByteArray wire = readUntilClosed(client);
    if (response) {
        QVERIFY(wire.contains("\r\n" + name.toLatin1() + ": id=s3cr3t\r\n"));
        const QStringList lines =
                server.logged(QStringLiteral("DEBUG write to client: headers = "));
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains(name + QStringLiteral(": <redacted>\r\n")),
                 qPrintable(lines.first()));
        QCOMPARE(server.logged(QStringLiteral("DEBUG write to client: header = ")),
                 QStringList{ "DEBUG write to client: header = HTTP/1.1 200 OK\r\n" });
    } else {
        QCOMPARE(received, secret);
        QCOMPARE(server.logged(QStringLiteral("DEBUG added header: ") + name),
                 QStringList{ QStringLiteral("DEBUG added header: %1 = <redacted>").arg(name) });
    }
    QVERIFY(!server.log->join(QString()).contains(QStringLiteral("s3cr3t")));
}

// A client that would send its next request on the same connection must learn that this
// server reads one request per connection, or that request would never be answered.
void tst_HttpRequest::tellsClientsToReconnect()
{
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty())
        QSKIP("curl is not installed");
    // Answers without ending the request: only the response tells the client to reconnect.
    TestServer server([](HttpRequest* req) {
        req->write(200, req->url().path().toUtf8(), QStringLiteral("text/plain"));
    });
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server.port());
    QProcess process;
    process.start(curl,
                  { QStringLiteral("-sS"), QStringLiteral("-m"), QStringLiteral("5"),
                    base + QStringLiteral("/one"), base + QStringLiteral("/two") });
    QTRY_COMPARE_WITH_TIMEOUT(process.state(), QProcess::NotRunning, 8000);
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(process.readAllStandardOutput(), QByteArray("/one/two"));
    QCOMPARE(server.requests.size(), 2);
}

void tst_HttpRequest::writesReasonPhrases_data()
{
    QTest::addColumn<bool>("reasonPhrases");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("statusLine");
    QTest::newRow("off: 404") << false << 404 << QByteArray("HTTP/1.1 404 OK\r\n");
    QTest::newRow("on: 200") << true << 200 << QByteArray("HTTP/1.1 200 OK\r\n");
    QTest::newRow("on: 201") << true << 201 << QByteArray("HTTP/1.1 201 Created\r\n");
    QTest::newRow("on: 404") << true << 404 << QByteArray("HTTP/1.1 404 Not Found\r\n");
    QTest::newRow("on: 413") << true << 413 << QByteArray("HTTP/1.1 413 Content Too Large\r\n");
    QTest::newRow("on: 505") << true << 505
                             << QByteArray("HTTP/1.1 505 HTTP Version Not Supported\r\n");
    QTest::newRow("on: unknown") << true << 299 << QByteArray("HTTP/1.1 299 \r\n");
}

void tst_HttpRequest::writesReasonPhrases()
{
    QFETCH(bool, reasonPhrases);
    QFETCH(int, status);
    QFETCH(QByteArray, statusLine);
    TestServer server([status](HttpRequest* req) {
        req->write(status, "x", QStringLiteral("text/plain"));
        req->deleteLater();
    });
    ServerSettings settings;
    settings.reasonPhrases = reasonPhrases;
    server.setSettings(settings);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write("GET / HTTP/1.1\r\n\r\n");
    const QByteArray answer = readUntilClosed(client);
    QVERIFY2(answer.startsWith(statusLine), answer.constData());
}

void tst_HttpRequest::writesHeadOnly()
{
    TestServer server([](HttpRequest* req) {
        req->addHeader(QStringLiteral("ETag"), QStringLiteral("\"1\""));
        req->writeHead(200, QStringLiteral("video/mp4"), 104857600);
        req->deleteLater();
    });
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write("HEAD /movie HTTP/1.1\r\n\r\n");
    QCOMPARE(readUntilClosed(client),
             QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 104857600\r\n"
                        "Content-Type: video/mp4\r\nETag: \"1\"\r\n\r\n"));
}

void tst_HttpRequest::redactsConfiguredHeaders()
{
    TestServer server([](HttpRequest* req) {
        req->addHeader(QStringLiteral("X-Api-Key"), QStringLiteral("reply-secret"));
        req->write(200, "", QStringLiteral("text/plain"));
        req->deleteLater();
    });
    ServerSettings settings;
    settings.redactedHeaders = QStringList{ QStringLiteral("x-api-KEY") };
    server.setSettings(settings);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write("GET / HTTP/1.1\r\nX-Api-Key: request-secret\r\nX-Other: shown\r\n\r\n");
    QVERIFY(readUntilClosed(client).contains("X-Api-Key: reply-secret\r\n"));
    QVERIFY(server.log->contains(QStringLiteral("DEBUG added header: X-Api-Key = <redacted>")));
    QVERIFY(server.log->contains(QStringLiteral("DEBUG added header: X-Other = shown")));
    QVERIFY(server.logged(QStringLiteral("DEBUG write to client: headers = "))
                    .first()
                    .contains(QStringLiteral("X-Api-Key: <redacted>\r\n")));
    QVERIFY(!server.log->join(QString()).contains(QStringLiteral("secret")));
}

void tst_HttpRequest::looksUpHeadersInAnyCase()
{
    TestServer server;
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write("GET / HTTP/1.1\r\ncontent-TYPE: text/plain\r\nX-Empty:\r\n\r\n");
    QTRY_COMPARE(server.requests.size(), 1);
    HttpRequest* req = server.requests.first();
    QCOMPARE(req->requestHeader(QStringLiteral("Content-Type")), QStringLiteral("text/plain"));
    QVERIFY(req->hasRequestHeader(QStringLiteral("CONTENT-type")));
    QVERIFY(req->hasRequestHeader(QStringLiteral("x-empty")));
    QVERIFY(req->requestHeader(QStringLiteral("x-empty")).isEmpty());
    QVERIFY(!req->hasRequestHeader(QStringLiteral("Content-Length")));
    QVERIFY(req->requestHeader(QStringLiteral("Content-Length")).isNull());
}

void tst_HttpRequest::describesClientAndArrival()
{
    TestServer server;
    const QDateTime before = QDateTime::currentDateTimeUtc();
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    // The head comes well after the accept: the request counts from the accept.
    QTest::qWait(120);
    client.write("GET / HTTP/1.1\r\n\r\n");
    QTRY_COMPARE(server.requests.size(), 1);
    HttpRequest* req = server.requests.first();
    QCOMPARE(req->peerAddress(), QHostAddress(QHostAddress::LocalHost));
    QCOMPARE(req->peerPort(), client.localPort());
    QVERIFY(req->msecsSinceAccepted() >= 100);
    QVERIFY(req->acceptedAt() >= before.addMSecs(-1));
    QVERIFY(req->acceptedAt() <= before.addMSecs(100));
    QCOMPARE(req->acceptedAt().timeSpec(), Qt::UTC);
}

void tst_HttpRequest::deliversEarlyAnswerToSendingClient_data()
{
    QTest::addColumn<QString>("client");
    QTest::newRow("python http.client") << QStringLiteral("python");
    QTest::newRow("curl") << QStringLiteral("curl");
}

// An answer written while the client is still sending its body must reach it: closing with
// unread bytes would reset the connection and destroy the answer.
void tst_HttpRequest::deliversEarlyAnswerToSendingClient()
{
    QFETCH(QString, client);
    const QString program = QStandardPaths::findExecutable(
            client == QLatin1String("python") ? QStringLiteral("python3") : QStringLiteral("curl"));
    if (program.isEmpty())
        QSKIP("client not installed");
    TestServer server(
            [](HttpRequest* req) {
                req->write(413, "too large\n", QStringLiteral("text/plain"));
                req->deleteLater();
            },
            TestServer::Log::Warnings);
    const QString url = QStringLiteral("http://127.0.0.1:%1/up").arg(server.port());
    QTemporaryFile body;
    QVERIFY(body.open());
    body.write(QByteArray(32 * 1024 * 1024, 'b'));
    body.flush();
    QStringList args;
    if (client == QLatin1String("python")) {
        args = QStringList{ QStringLiteral("-c"),
                            QStringLiteral("import http.client, sys\n"
                                           "c = http.client.HTTPConnection('127.0.0.1', %1, "
                                           "timeout=10)\n"
                                           "c.request('POST', '/up', body=open(sys.argv[1], "
                                           "'rb').read())\n"
                                           "r = c.getresponse()\n"
                                           "print(r.status, r.read().decode(), end='')\n")
                                    .arg(server.port()),
                            body.fileName() };
    } else {
        args = QStringList{ QStringLiteral("-sS"),
                            QStringLiteral("-m"),
                            QStringLiteral("10"),
                            QStringLiteral("-H"),
                            QStringLiteral("Expect:"),
                            QStringLiteral("-w"),
                            QStringLiteral("%{http_code} "),
                            QStringLiteral("-o"),
                            QStringLiteral("/dev/null"),
                            QStringLiteral("--data-binary"),
                            QLatin1Char('@') + body.fileName(),
                            url };
    }
    QProcess process;
    process.start(program, args);
    QTRY_COMPARE_WITH_TIMEOUT(process.state(), QProcess::NotRunning, 15000);
    const QByteArray out = process.readAllStandardOutput();
    QVERIFY2(out.startsWith("413"), (out + process.readAllStandardError()).constData());
    QTRY_COMPARE(server.liveSockets(), 0);
}

VESK_TEST_MAIN(tst_HttpRequest)
#include "tst_httprequest.moc"
