// SPDX-License-Identifier: MIT
#include <vesk/HttpRequest.h>

#include "testsupport.h"

#include <vesk/DataStream.h>

#include <QBuffer>
#include <QJsonArray>
#include <QJsonObject>
#include <QLocale>
#include <QProcess>
#include <QRegularExpression>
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
    // Body bytes no longer counted as available when the request was handed over: the content
    // length less availableBytes(). parsesRequest() uses it to bound how much of a body may be
    // taken in together with the head.
    qint64 prebodySize = 0;
};

// The braces fill Seen by position, so the order of the calls must follow the order of the fields.
// method, url and query are all QString, and two of them swapped would still compile.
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
    // Opens a buffer and lets the request stream its body into it. A size of -1 stands for a body
    // of untold length, whose stream runs to the body's end; callers pass it for chunked bodies. A
    // size of 0 is streamed as well and has to end in signalDone like the others.
    void start(HttpRequest* req, qint64 size)
    {
        // The holder owns the buffer, not the request, so the received bytes can still be compared
        // after the request has gone.
        auto* buffer = new QBuffer(&mHolder);
        buffer->open(QIODevice::WriteOnly);
        // Buffers are kept in the order of the start() calls. A test that serves its clients one
        // after the other can therefore ask for body(i) of the i-th request.
        buffers.append(buffer);
        // With mHolder as context the connection ends together with the sink, so the lambda cannot
        // count into a sink that no longer exists.
        QObject::connect(req->createDataStreamFromClient(buffer, size, 4096),
                         &DataStream::signalDone, &mHolder, [this]() { ++done; });
    }
    // The index must be below the number of start() calls so far. Callers wait on done first,
    // because before that the buffer may hold only the beginning of the body.
    QByteArray body(qsizetype i) const { return buffers.at(i)->data(); }

    // These pointers own nothing; the buffers are children of mHolder and die with it.
    QList<QBuffer*> buffers;
    int done = 0;

private:
    // Declared last and so destroyed first: the connections that touch done, and the buffers, go
    // while the other members still exist.
    QObject mHolder;
};

/**
 * Writes @a raw in pieces cut at @a cuts and, after each piece but the last, waits until the
 * server's end of the connection announced it, so that a body being streamed, which the
 * request's own reads no longer see, gets these reads too.
 */
bool writeInReads(TestServer& server, QTcpSocket& client, const QByteArray& raw, QList<int> cuts)
{
    // With exactly one live socket the findChild() below cannot pick the socket of an earlier
    // connection that is still being torn down.
    if (!QTest::qWaitFor([&]() { return server.liveSockets() == 1; }))
        return false;
    // The server may end the connection while pieces are still being written, for instance after
    // malformed framing. The QPointer then turns null, which the wait below takes as a reason to
    // go on instead of running into its timeout.
    QPointer<QTcpSocket> end = server.tcpServer()->findChild<QTcpSocket*>();
    QSignalSpy reads(end.data(), &QIODevice::readyRead);
    int from = 0;
    // The end of the data becomes the last cut, so the loop also writes the remainder. For 43
    // bytes and cuts at 10 and 40 the pieces are 10, 30 and 3 bytes long. The list was passed by
    // value, so the caller's copy stays as it was.
    cuts.append(int(raw.size()));
    for (int cut : cuts) {
        // Counted before the write, so that the notification this piece causes is certain to raise
        // the number above it.
        const qsizetype before = reads.size();
        client.write(raw.mid(from, cut - from));
        from = cut;
        // Nothing waits for the last piece; the caller does that by reading the response. For the
        // others the wait runs the event loop, and it keeps TCP from joining two pieces into a
        // single read.
        if (from < raw.size() && !QTest::qWaitFor([&]() { return !end || reads.size() > before; }))
            return false;
    }
    return true;
}

} // namespace

// Qt Test calls the private slots as tests, and a slot named like another with _data appended
// fills the table from which that other one runs once per row. The tests talk to a server of their
// own through a real TCP socket; waiting with the QTRY_ macros runs the event loop in which the
// sockets make progress.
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
    void judgesHead_data();
    void judgesHead();
    void sendsNoBodyWhereNoneBelongs_data();
    void sendsNoBodyWhereNoneBelongs();
    void writesDateHeader();
    void closesAfterResponseThatSaysClose_data();
    void closesAfterResponseThatSaysClose();
    void appendsHeaderLines_data();
    void appendsHeaderLines();
    void closesAfterRefusedUpgrade();

    // Bodies in memory
    void readsBody_data();
    void readsBody();
    void readBodyEndsWhenClientLeaves();
    void survivesRequestDeletedFromBodySignal_data();
    void survivesRequestDeletedFromBodySignal();

    // Presets
    void servesWithRecommendedSettings_data();
    void servesWithRecommendedSettings();
};

// --- Reception ---

void tst_HttpRequest::parsesRequest_data()
{
    // QFETCH in parsesRequest() finds a column by its name and checks its type, so a change here
    // has to be repeated there. The values of a row are streamed in the order in which the columns
    // were added.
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
    // The target is taken literally. Its percent sign is itself encoded as %25 when the url is
    // printed, so %20 comes back as %2520 and is not decoded to a blank.
    QTest::newRow("percent escapes stay") << QByteArray("GET /a%20b HTTP/1.1\r\n\r\n") << "GET"
                                          << "/a%2520b"
                                          << "" << Headers{} << qint64(0) << QByteArray();
    // A fragment has no place in a target; one sent anyway stays visible for the application.
    QTest::newRow("absolute form, high port")
            << QByteArray("GET http://user@example.com:40000/p?q=1#frag HTTP/1.1\r\n\r\n") << "GET"
            << "http://user@example.com:40000/p?q=1#frag"
            << "q=1" << Headers{} << qint64(0) << QByteArray();
    QTest::newRow("origin form with a fragment")
            << QByteArray("DELETE /a/#b HTTP/1.1\r\n\r\n") << "DELETE"
            << "/a/#b"
            << "" << Headers{} << qint64(0) << QByteArray();
    // Ports 0 and 65535 are the two ends of the accepted range; rejectsBadInput() has the row for
    // 65536, the first one beyond it.
    QTest::newRow("absolute form, port 0")
            << QByteArray("GET http://example.com:0/ HTTP/1.1\r\n\r\n") << "GET"
            << "http://example.com:0/"
            << "" << Headers{} << qint64(0) << QByteArray();
    QTest::newRow("absolute form, port 65535")
            << QByteArray("GET http://example.com:65535/ HTTP/1.1\r\n\r\n") << "GET"
            << "http://example.com:65535/"
            << "" << Headers{} << qint64(0) << QByteArray();
    // Header names are map keys compared with their case. The second Accept overwrites the first
    // and leaves b, while X-A and x-a stay two entries.
    QTest::newRow("repeated and case-distinct names")
            << QByteArray("GET / HTTP/1.1\r\nAccept: a\r\nAccept: b\r\nX-A: 1\r\nx-a: 2\r\n\r\n")
            << "GET"
            << "/"
            << "" << Headers{ { "Accept", "b" }, { "X-A", "1" }, { "x-a", "2" } } << qint64(0)
            << QByteArray();
    // The literal is split before the e because a hex escape takes in every hex digit that follows
    // it, and \x9fe would be a different escape.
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
    // The length is found whatever the case of the header's name, but the map keeps the name as
    // the client spelled it.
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
    // At 20000 bytes the body is twice the 10000-byte read that parsesRequest() allows for, so at
    // least half of it must come through the stream. The letters repeat every 26 bytes, and 10000
    // is no multiple of 26, so losing one full read would shift the pattern and show in the
    // comparison.
    QByteArray big(20000, Qt::Uninitialized);
    for (int i = 0; i < big.size(); ++i)
        big[i] = char('a' + i % 26);
    QTest::newRow("body beyond one read")
            << "POST /big HTTP/1.1\r\nContent-Length: 20000\r\n\r\n" + big << "POST"
            << "/big"
            << "" << Headers{ { "Content-Length", "20000" } } << qint64(20000) << big;
}

// Sends the row's bytes in one write, compares what the handler saw at hand-over, then waits for
// the body to arrive in the sink. The head is checked from the snapshot because the request moves
// on once its body is being streamed.
void tst_HttpRequest::parsesRequest()
{
    QFETCH(QByteArray, raw);
    QFETCH(QString, method);
    QFETCH(QString, url);
    QFETCH(QString, query);
    // The alias is needed here: QFETCH is a macro, and the comma inside QMap<QString, QString>
    // would split its argument in two.
    QFETCH(Headers, headers);
    QFETCH(qint64, contentLength);
    QFETCH(QByteArray, body);

    // Derived from the text of the row, so the word must not appear in a row whose body is framed
    // by a length.
    const bool chunked = raw.contains("chunked");

    QList<Seen> seen;
    // Declared before the server and therefore destroyed after it, because the handler and the
    // running streams use both lists by reference.
    BodySink sink;
    TestServer server([&](HttpRequest* req) {
        // The snapshot comes before the stream starts, while availableBytes() still describes the
        // state at hand-over.
        seen.append(snapshot(req));
        // A chunked body tells no length: its stream runs to the body's end.
        sink.start(req, chunked ? -1 : req->contentLength());
    });
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write(raw);
    // The event loop runs inside this wait, and only there does the handler get its turn. Once it
    // has passed, seen.first() exists.
    QTRY_COMPARE(seen.size(), 1);
    QCOMPARE(seen.first().method, method);
    QCOMPARE(seen.first().url, url);
    QCOMPARE(seen.first().query, query);
    QCOMPARE(seen.first().headers, headers);
    QCOMPARE(seen.first().contentLength, contentLength);
    // Rows without a body wait here as well: their stream of length 0 must report its end too,
    // leaving an empty buffer.
    QTRY_COMPARE(sink.done, 1);
    QCOMPARE(sink.body(0), body);
    // At most one read of 10000 bytes, less the head, is parsed; the rest stays in the socket.
    const qint64 head = raw.indexOf("\r\n\r\n") + 4;
    QVERIFY(body.isEmpty() || chunked || seen.first().prebodySize > 0);
    // For the row with the 20000-byte body the head is 45 bytes long, so at most 9955 body bytes
    // may have been taken in with it.
    QVERIFY2(seen.first().prebodySize <= 10000 - head,
             qPrintable(QString::number(seen.first().prebodySize)));
    // One message begun per connection is what shows that the pipelined second request was left
    // alone; its headers alone could be missing for other reasons.
    QCOMPARE(server.log->count(QStringLiteral("DEBUG on_message_begin")), 1);
    QCOMPARE(server.logged(QStringLiteral("ERROR")), QStringList());
    // The chunked row carries an Upgrade line among its trailers, which must not turn the request
    // into an upgrade.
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
        // A chunked body tells no length: its stream runs to the body's end.
        sink.start(req, chunked ? -1 : req->contentLength());
    });
    // Round 0 sends the bytes uncut and supplies the reference; round n sends the first n bytes as
    // a piece of their own. The sequences covered include a cut between CR and LF, inside a UTF-8
    // character and inside a chunk size line. Each round uses a new connection, so the number of
    // requests seen is cut + 1.
    for (int cut = 0; cut < raw.size(); ++cut) {
        QTcpSocket client;
        QVERIFY(connectClient(client, server.port()));
        QVERIFY(writeInPieces(server, client, raw, cut == 0 ? QList<int>{} : QList<int>{ cut }));
        QTRY_COMPARE(seen.size(), cut + 1);
        // Both references point into the list and are used in this round only, since the next
        // request's append may move the elements.
        const Seen& whole = seen.first();
        const Seen& got = seen.last();
        // The log collects over the rounds, so the cut printed here is the first one after which
        // an error was logged.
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
    // The rounds were compared with the first request only, so the first one needs a check of its
    // own: two equally empty results would match.
    QVERIFY(!seen.first().url.isEmpty());
    // Every other round's headers were found equal to these, so looking for the trailer here
    // covers them all.
    QVERIFY(!seen.first().headers.contains(QStringLiteral("X-Trailer")));
}

// Each row gives the bytes and the log lines they must leave. The HPE_ names are error codes of
// the HTTP parser.
void tst_HttpRequest::rejectsBadInput_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("unknown method") << QByteArray("BREW / HTTP/1.1\r\n\r\n")
                                    << QStringList{ "ERROR http parser error: HPE_INVALID_METHOD" };
    QTest::newRow("bad version") << QByteArray("GET / HTTP/x.1\r\n\r\n")
                                 << QStringList{ "ERROR http parser error: HPE_INVALID_VERSION" };
    // The parser itself accepts this form of target for CONNECT. It is the url callback that fails
    // on it, which the parser reports as HPE_CB_url after the callback's own line in the log.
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
    // The number is 2^63, one more than a qint64 can hold. It still fits the parser's unsigned
    // 64-bit counter, so the refusal comes from slotReadyRead and not as a parser error.
    QTest::newRow("content-length beyond 64 bits")
            << QByteArray("POST / HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\nx")
            << QStringList{ "ERROR slotReadyRead: invalid content length: 9223372036854775808" };
    // The two names differ in case, yet they count as the same header.
    QTest::newRow("two content-lengths")
            << QByteArray("POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\nab")
            << QStringList{ "ERROR http parser error: HPE_UNEXPECTED_CONTENT_LENGTH" };
    // The limit is 80 * 1024 = 81920 bytes, which the 90000-byte value alone exceeds.
    QTest::newRow("head over 80 KiB")
            << QByteArray("GET / HTTP/1.1\r\nX-Big: " + QByteArray(90000, 'a') + "\r\n\r\n")
            << QStringList{ "ERROR http parser error: HPE_HEADER_OVERFLOW" };
}

// Bad input ends in a bare close under the default settings: no response bytes, no request for the
// application, and no request object left behind.
void tst_HttpRequest::rejectsBadInput()
{
    QFETCH(QByteArray, raw);
    QFETCH(QStringList, lines);
    // This handler would answer, so a request that got through by mistake would show up as bytes
    // at the client.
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
    // The error lines must match exactly, with none beyond those expected. The debug lines of a
    // row only need to be present, because the log holds many others.
    QCOMPARE(server.logged(QStringLiteral("ERROR")), lines.filter(QStringLiteral("ERROR")));
    for (const QString& line : lines)
        QVERIFY2(server.log->contains(line), qPrintable(line));
    // The request may be deleted later than the connection closes, hence the wait.
    QTRY_COMPARE(server.findChildren<HttpRequest*>().size(), 0);

    // The server is unharmed: the next client is served.
    QTcpSocket next;
    QVERIFY(connectClient(next, server.port()));
    next.write("GET / HTTP/1.1\r\n\r\n");
    QVERIFY(readUntilClosed(next).endsWith("\r\n\r\nok"));
}

// A client that leaves before its head is complete takes the unfinished request with it, and the
// application hears nothing of it.
void tst_HttpRequest::dropsClientThatLeavesMidHead()
{
    TestServer server;
    {
        QTcpSocket client;
        QVERIFY(connectClient(client, server.port()));
        client.write("GET /slow HTTP/1.1\r\nHost: exa");
        // The log line shows that the server has worked through the partial head. Leaving earlier
        // could end the connection before any parsing had begun.
        QTRY_COMPARE(server.logged(QStringLiteral("DEBUG slotReadyRead: commit")).size(), 1);
        // Has to be announced before the disconnect that causes it. Qt Test also fails the test if
        // the message does not come, so this checks the warning as well as hiding it.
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
    // Position just behind the blank line, so a cut there separates the head from the first byte
    // of the body.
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
    // The pieces are the head without its final CRLF, that CRLF alone, he and llo. Piece 0 already
    // holds the whole Expect line, but the answer is due after piece 1.
    QTest::newRow("blank line in a read of its own")
            << plain << QList<int>{ end - 2, end, end + 2 } << 1 << QByteArray("hello");
    // A chunk size line alone is a read with the head complete and still no body.
    const QByteArray chunked =
            "PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"
            "5\r\nhello\r\n0\r\n\r\n";
    // The second piece is just the size line, 5 and CRLF. It must not bring a second interim
    // answer, although no body byte has arrived by then.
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
        sink.start(req, seen.headers.contains("Transfer-Encoding") ? -1 : seen.contentLength);
    });
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    // QFETCH made a local copy, so adding the end of the data as the last cut leaves the table
    // untouched.
    cuts.append(int(raw.size()));
    int from = 0;
    for (int piece = 0; piece < cuts.size(); ++piece) {
        // Taken before the write so that the wait below can tell when the server has read this
        // very piece. Without that wait TCP could merge it with the next one.
        const qsizetype reads = server.reads();
        client.write(raw.mid(from, cuts.at(piece) - from));
        from = cuts.at(piece);
        QTRY_VERIFY(server.reads() > reads);
        if (piece == interimAfter) {
            QByteArray interim;
            // The macro evaluates its expression repeatedly and readAll() removes what it returns,
            // so the bytes are gathered with +=. An answer that arrives in two parts is still put
            // together.
            QTRY_COMPARE((interim += client.readAll()),
                         QByteArray("HTTP/1.1 100 Continue\r\n\r\n"));
        } else {
            // Silence cannot be waited for, so the test allows 50 ms for an unwanted answer to
            // arrive. This also covers the pieces after the interim answer and would catch a
            // second one.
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

// An upgrade to websocket leaves the ordinary path: no request is handed over, and here the
// connection closes. Any other protocol name leaves an ordinary request, which is handed over
// without signalUpgrade.
void tst_HttpRequest::recognisesUpgrade()
{
    QFETCH(QByteArray, upgradeLine);
    QFETCH(bool, upgrade);
    TestServer server;
    QTcpSocket client;
    QSignalSpy closed(&client, &QTcpSocket::disconnected);
    QVERIFY(connectClient(client, server.port()));
    // Only the rows with a recognised upgrade cause the warning, and announcing it for the others
    // would fail them for a missing message.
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

// Pins the complete trace of one request that arrives in a single read, then sends more bytes to
// see that the finished request does not parse them.
void tst_HttpRequest::logsReceptionSteps()
{
    TestServer server;
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    // The three headers cover the three ways a value is logged: as it is, redacted because it
    // holds credentials, and escaped because it holds a control character.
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
    // The whole log is compared, in order. Any new trace line on the way from listen to
    // signalReady has to be added to the list above.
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
    // The target fails to parse as a url, so this row covers the line that reports the failure,
    // which repeats the client's text too.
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
    // Deletes the request unanswered, as only the trace matters here. The row whose target is
    // refused does not reach this handler, yet its request is destroyed as well, so the wait below
    // works for both.
    TestServer server([](HttpRequest* req) { req->deleteLater(); });
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write(raw);
    QTRY_COMPARE(server.log->count(QStringLiteral("DEBUG ~HttpRequest")), 1);
    for (const QString& line : lines)
        QVERIFY2(server.log->contains(line), qPrintable(server.log->join(QLatin1Char('\n'))));
}

// Sends a large response from a request deleted at once, five times over, then checks that neither
// sockets nor requests remain on the server.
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
    // A flat list keeps the rows short. writesResponse() walks it in steps of two and hands each
    // pair to addHeader().
    QStringList headers; // name, value, name, value, ...
    int status = 200;
    QByteArray body;
    QString contentType;
    // Selects the write() overload that takes a JSON value; body and contentType are then ignored.
    bool json = false;
    QJsonValue jsonValue;
    // Sends the body through a DataStream instead of write().
    bool stream = false;
};

} // namespace

// Needed to put Reply into a test column. The macro specialises a Qt template and must stand at
// global scope, so the unnamed namespace is closed before it and opened again after it.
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

// A streamed reply has to be the last of its row, because the handler returns once the stream has
// started.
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

// Builds the response expected for a JSON write. The length is counted from the body given, so a
// row states only the body text.
QByteArray jsonResponse(const QByteArray& body)
{
    return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\nContent-Type: application/json\r\n\r\n" + body;
}

} // namespace

// Each row lists the replies of one handler call and the exact bytes the client must receive for
// them, up to the close.
void tst_HttpRequest::writesResponse_data()
{
    QTest::addColumn<QList<Reply>>("replies");
    QTest::addColumn<QByteArray>("wire");

    // The headers leave in the order of their names, not in the order of the calls:
    // Access-Control-Allow-Origin was added second and comes first, with the library's own headers
    // sorted in between.
    QTest::newRow("application headers in map order")
            << QList<Reply>{ bytes(200, "hello", "text/plain",
                                   { "X-Request-Id", "7", "Access-Control-Allow-Origin", "*" }) }
            << QByteArray("HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\n"
                          "Connection: close\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n"
                          "X-Request-Id: 7\r\n\r\nhello");
    // Without reason phrases switched on, the status line says OK for any status.
    // writesReasonPhrases() covers the other setting.
    QTest::newRow("404 is OK too")
            << QList<Reply>{ bytes(404, "no", "text/plain") }
            << QByteArray("HTTP/1.1 404 OK\r\nConnection: close\r\nContent-Length: 2\r\n"
                          "Content-Type: text/plain\r\n\r\nno");
    // The status is written as the number given, without a range check, and an empty content type
    // still gets its line.
    QTest::newRow("negative status")
            << QList<Reply>{ bytes(-1, "", "") }
            << QByteArray("HTTP/1.1 -1 OK\r\nConnection: close\r\nContent-Length: 0\r\n"
                          "Content-Type: \r\n\r\n");
    // Connection, Content-Length and Content-Type come from the library. Values the application
    // set under exactly these names give way, so the 99 cannot contradict the 3 bytes that follow.
    QTest::newRow("library headers replace application ones")
            << QList<Reply>{ bytes(200, "abc", "text/html",
                                   { "Content-Length", "99", "Content-Type", "x", "Connection",
                                     "keep-alive" }) }
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n"
                          "Content-Type: text/html\r\n\r\nabc");
    // Names differing in case are separate keys, so nothing is replaced here. Lower-case letters
    // sort after upper-case ones, which puts this line last.
    QTest::newRow("lower-case name is its own line")
            << QList<Reply>{ bytes(200, "abc", "text/html", { "content-type", "x" }) }
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n"
                          "Content-Type: text/html\r\ncontent-type: x\r\n\r\nabc");
    // A head assembled with QString::arg() would take %1 and %2 for its own placeholders; the row
    // demands that they pass through unchanged.
    QTest::newRow("placeholders and utf-8 verbatim")
            << QList<Reply>{ bytes(200, "", "text/plain", { "X-%1", "%1 %2 Grüße" }) }
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n"
                          "Content-Type: text/plain\r\nX-%1: %1 %2 Gr\xc3\xbc\xc3\x9f"
                          "e\r\n\r\n");
    // CR, LF and NUL in names and values become one space each. The value a, CR LF CR LF, HTTP/1.1
    // 200 OK, NUL therefore yields four spaces in the middle and one at the end, all on a single
    // line. The NUL is appended as a QChar because a string literal makes it easy to lose.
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
    // Arrays and objects are written indented and end with a newline. The bare values in the rows
    // below have no newline, and their length counts none.
    QTest::newRow("json array") << QList<Reply>{ json(QJsonArray{ 1, 2 }) }
                                << jsonResponse("[\n    1,\n    2\n]\n");
    QTest::newRow("json object") << QList<Reply>{ json(QJsonObject{ { "a", "b" } }) }
                                 << jsonResponse("{\n    \"a\": \"b\"\n}\n");
    QTest::newRow("json number") << QList<Reply>{ json(42) } << jsonResponse("42");
    QTest::newRow("json fraction") << QList<Reply>{ json(0.5) } << jsonResponse("0.5");
    // The quote and the line break are escaped inside the JSON string, so the body of this row is
    // the eight bytes \"a\\\"b\\n\" stands for, quotes included.
    QTest::newRow("json string") << QList<Reply>{ json(QStringLiteral("a\"b\n")) }
                                 << jsonResponse("\"a\\\"b\\n\"");
    QTest::newRow("json bool") << QList<Reply>{ json(true) } << jsonResponse("true");
    QTest::newRow("json null") << QList<Reply>{ json(QJsonValue::Null) } << jsonResponse("null");
    // JSON has no undefined value, so it goes out as null, like the row before.
    QTest::newRow("json undefined")
            << QList<Reply>{ json(QJsonValue::Undefined) } << jsonResponse("null");
}

// Plays the row's replies in one handler call and compares everything the client receives until
// the close. The replies share one connection, so a wrong length or a stray byte in the first
// would shift the second.
void tst_HttpRequest::writesResponse()
{
    QFETCH(QList<Reply>, replies);
    QFETCH(QByteArray, wire);
    TestServer server([&](HttpRequest* req) {
        for (const Reply& r : replies) {
            for (int i = 0; i + 1 < r.headers.size(); i += 2)
                req->addHeader(r.headers.at(i), r.headers.at(i + 1));
            if (r.stream) {
                // The request owns the source, which thus lives as long as the stream can read
                // from it and needs no cleanup here.
                auto* source = new QBuffer(req);
                source->setData(r.body);
                source->open(QIODevice::ReadOnly);
                DataStream* stream = req->createDataStreamToClient(r.status, r.contentType, source,
                                                                   r.body.size(), 4096);
                // The request may only go once the stream has delivered its bytes, so its end is
                // tied to signalDone.
                connect(stream, &DataStream::signalDone, req, &QObject::deleteLater);
                // Leaves before the deleteLater() below, which would end the request while the
                // stream is still running.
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
    // Streamed replies do not log a status line of this kind, so only the written ones are
    // counted.
    const auto written = std::count_if(replies.cbegin(), replies.cend(),
                                       [](const Reply& r) { return !r.stream; });
    QCOMPARE(server.logged(QStringLiteral("DEBUG write to client: status = ")).size(), written);
}

// The response column tells which side sends the header: Set-Cookie travels to the client, the
// others come from it. The lower-case rows make sure the list of names is matched in any case.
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
        // Looked up with the spelling of the row, because the client sent the name in that
        // spelling. In the response rows the client does not send it and the value stays empty.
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
        // The line with the status is logged separately from the headers, so it must hold nothing
        // but the status line.
        QCOMPARE(server.logged(QStringLiteral("DEBUG write to client: header = ")),
                 QStringList{ "DEBUG write to client: header = HTTP/1.1 200 OK\r\n" });
    } else {
        QCOMPARE(received, secret);
        QCOMPARE(server.logged(QStringLiteral("DEBUG added header: ") + name),
                 QStringList{ QStringLiteral("DEBUG added header: %1 = <redacted>").arg(name) });
    }
    // Searches the whole trace and so catches a line that the checks above do not know of.
    QVERIFY(!server.log->join(QString()).contains(QStringLiteral("s3cr3t")));
}

// A client that would send its next request on the same connection must learn that this
// server reads one request per connection, or that request would never be answered.
void tst_HttpRequest::tellsClientsToReconnect()
{
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    VESK_REQUIRE_TOOL(!curl.isEmpty(), "curl is not installed");
    // Answers without ending the request: only the response tells the client to reconnect.
    TestServer server([](HttpRequest* req) {
        req->write(200, req->url().path().toUtf8(), QStringLiteral("text/plain"));
    });
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server.port());
    QProcess process;
    // The two urls make curl want to reuse its connection. It gives up after 5 seconds by itself,
    // earlier than the 8 seconds waited below, so a request left unanswered shows up as curl's
    // exit code.
    process.start(curl,
                  { QStringLiteral("-sS"), QStringLiteral("-m"), QStringLiteral("5"),
                    base + QStringLiteral("/one"), base + QStringLiteral("/two") });
    QTRY_COMPARE_WITH_TIMEOUT(process.state(), QProcess::NotRunning, 8000);
    QCOMPARE(process.exitCode(), 0);
    // curl writes both bodies to its output one after the other, each being the path that was
    // asked for.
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
    QTest::newRow("on: 423") << true << 423 << QByteArray("HTTP/1.1 423 Locked\r\n");
    QTest::newRow("on: 505") << true << 505
                             << QByteArray("HTTP/1.1 505 HTTP Version Not Supported\r\n");
    // A status without a known phrase gets an empty one. The space after the number stays, because
    // the syntax of a status line requires it.
    QTest::newRow("on: unknown") << true << 299 << QByteArray("HTTP/1.1 299 \r\n");
}

// Varies one setting and looks at the status line only. The settings are in place before the
// client connects, so its request is served under them from the start.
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

// writeHead() announces the length it is given and sends no body, so an answer to HEAD can state
// 104857600 bytes without having them. The close directly after the blank line shows that none
// were sent.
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

// A name from the settings is treated like the built-in credential headers in both directions,
// from the client and to it. The client still receives the real value.
void tst_HttpRequest::redactsConfiguredHeaders()
{
    TestServer server([](HttpRequest* req) {
        req->addHeader(QStringLiteral("X-Api-Key"), QStringLiteral("reply-secret"));
        req->write(200, "", QStringLiteral("text/plain"));
        req->deleteLater();
    });
    ServerSettings settings;
    // Spelled unlike the header in the request and in the reply, so the match has to ignore case.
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
    // The word is part of both values, request-secret and reply-secret, so one search covers the
    // two directions.
    QVERIFY(!server.log->join(QString()).contains(QStringLiteral("secret")));
}

// requestHeader() and hasRequestHeader() ignore case, unlike the map of requestHeaders(), whose
// keys keep the client's spelling.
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
    // A header sent without a value counts as present and reads as empty. One that was not sent
    // reads as a null string, so the two cases can be told apart.
    QVERIFY(req->hasRequestHeader(QStringLiteral("x-empty")));
    QVERIFY(req->requestHeader(QStringLiteral("x-empty")).isEmpty());
    QVERIFY(!req->hasRequestHeader(QStringLiteral("Content-Length")));
    QVERIFY(req->requestHeader(QStringLiteral("Content-Length")).isNull());
}

// Leaves a pause between connecting and sending the head, to tell a clock that starts at the
// accept from one that starts at the request.
void tst_HttpRequest::describesClientAndArrival()
{
    TestServer server;
    const QDateTime before = QDateTime::currentDateTimeUtc();
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    // The head comes well after the accept, by the clock of the request that waits for it: the
    // request counts from the accept.
    QTRY_VERIFY(server.findChild<HttpRequest*>()
                && server.findChild<HttpRequest*>()->msecsSinceAccepted() >= 120);
    client.write("GET / HTTP/1.1\r\n\r\n");
    QTRY_COMPARE(server.requests.size(), 1);
    HttpRequest* req = server.requests.first();
    QCOMPARE(req->peerAddress(), QHostAddress(QHostAddress::LocalHost));
    QCOMPARE(req->peerPort(), client.localPort());
    // At least 120 ms had passed on this clock before the head was even sent, so 100 leaves some
    // room.
    QVERIFY(req->msecsSinceAccepted() >= 100);
    // The two times are rounded to milliseconds separately, which the one millisecond of tolerance
    // allows for.
    QVERIFY(req->acceptedAt() >= before.addMSecs(-1));
    // The upper bound is what proves the point: a time taken when the head arrived would lie 120
    // ms or more after the accept and fail it.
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
    // The test depends on a program installed on the machine, and the result of the search decides
    // whether it can run.
    VESK_REQUIRE_TOOL(!program.isEmpty(), "client not installed");
    TestServer server(
            [](HttpRequest* req) {
                req->write(413, "too large\n", QStringLiteral("text/plain"));
                req->deleteLater();
            },
            TestServer::Log::Warnings);
    const QString url = QStringLiteral("http://127.0.0.1:%1/up").arg(server.port());
    QTemporaryFile body;
    QVERIFY(body.open());
    // 32 MiB are meant to be far more than socket buffers take in, so the client is still writing
    // when the answer is sent.
    body.write(QByteArray(32 * 1024 * 1024, 'b'));
    // The client is another process that opens the file by name, so the data must have left this
    // process's buffer first.
    body.flush();
    QStringList args;
    // The script sends its whole body before it looks for the response, so it depends on the
    // connection staying intact for that long. The port replaces %1, and the path of the body file
    // arrives as sys.argv[1].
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
        // The bare Expect: removes the header curl would add for a large body, so it starts
        // sending at once instead of waiting for permission. The body of the answer is discarded
        // and -w prints the status, which makes both clients' output begin with 413.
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
    // Longer than the 10 seconds after which either client gives up, so a hanging transfer ends
    // with the client's own message.
    QTRY_COMPARE_WITH_TIMEOUT(process.state(), QProcess::NotRunning, 15000);
    const QByteArray out = process.readAllStandardOutput();
    QVERIFY2(out.startsWith("413"), (out + process.readAllStandardError()).constData());
    QTRY_COMPARE(server.liveSockets(), 0);
}

// --- Head judgement ---

void tst_HttpRequest::judgesHead_data()
{
    QTest::addColumn<QByteArray>("raw");
    // Words that judgesHead() searches for: errors sets errorStatuses, host sets requireHost and
    // 501 sets notImplementedStatus. Empty leaves the three off.
    QTest::addColumn<QString>("settings");
    // Text after which the request is cut in two, or empty to send it whole. It must occur in the
    // request, as the cut is computed from its position.
    QTest::addColumn<QByteArray>("cutAfter");
    // How the response has to begin; empty means a close without any bytes.
    QTest::addColumn<QByteArray>("answer");
    const QByteArray served("HTTP/1.1 200 OK\r\n");
    const QByteArray bad("HTTP/1.1 400 Bad Request\r\n");
    const QByteArray version("HTTP/1.1 505 HTTP Version Not Supported\r\n");
    const QByteArray notImplemented("HTTP/1.1 501 Not Implemented\r\n");
    const QByteArray spaceBeforeColon("POST / HTTP/1.1\r\nContent-Length : 5\r\n\r\nhello");
    const QByteArray leadingSpace("GET / HTTP/1.1\r\n Host: a\r\nX-A: 1\r\n\r\n");
    const QByteArray twoHosts("GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n");
    QTest::newRow("space before colon") << spaceBeforeColon << "errors" << QByteArray() << bad;
    QTest::newRow("space before colon, bare close")
            << spaceBeforeColon << "" << QByteArray() << QByteArray();
    // The first read ends right after the name and the second begins with the space, so the
    // judgement needs to remember across reads where it stopped.
    QTest::newRow("space before colon, cut before it")
            << spaceBeforeColon << "errors" << QByteArray("Content-Length") << bad;
    QTest::newRow("space before colon, cut after it")
            << spaceBeforeColon << "errors" << QByteArray("Content-Length ") << bad;
    QTest::newRow("transfer-encoding, space before colon")
            << QByteArray("POST / HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n"
                          "5\r\nhello\r\n0\r\n\r\n")
            << "errors" << QByteArray() << bad;
    QTest::newRow("space inside a name")
            << QByteArray("GET / HTTP/1.1\r\nX Name: v\r\n\r\n") << "errors" << QByteArray() << bad;
    QTest::newRow("first field line starts with a space")
            << leadingSpace << "errors" << QByteArray() << bad;
    // The request line ends with the first read, and the offending space is the first byte of the
    // second.
    QTest::newRow("first field line starts with a space, cut before it")
            << leadingSpace << "errors" << QByteArray("HTTP/1.1\r\n") << bad;
    QTest::newRow("first field line starts with a space, cut after it")
            << leadingSpace << "errors" << QByteArray("HTTP/1.1\r\n ") << bad;
    QTest::newRow("first field line starts with a tab")
            << QByteArray("GET / HTTP/1.1\r\n\tHost: a\r\n\r\n") << "errors" << QByteArray() << bad;
    QTest::newRow("two hosts") << twoHosts << "errors" << QByteArray() << bad;
    QTest::newRow("two hosts, bare close") << twoHosts << "" << QByteArray() << QByteArray();
    QTest::newRow("two hosts, cut between")
            << twoHosts << "errors" << QByteArray("Host: a\r\nHo") << bad;
    // Equal values do not make the second Host acceptable, and without error statuses the refusal
    // is a bare close.
    QTest::newRow("two equal hosts") << QByteArray("GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n")
                                     << "" << QByteArray() << QByteArray();
    QTest::newRow("two hosts in other case")
            << QByteArray("GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n") << "errors"
            << QByteArray() << bad;
    QTest::newRow("http/2.0") << QByteArray("GET / HTTP/2.0\r\n\r\n") << "errors" << QByteArray()
                              << version;
    QTest::newRow("http/2.0, bare close")
            << QByteArray("GET / HTTP/2.0\r\n\r\n") << "" << QByteArray() << QByteArray();
    // The old form of a request line, without any version, is treated as an unsupported version
    // and not as a malformed line.
    QTest::newRow("request line without version")
            << QByteArray("GET /\r\n\r\n") << "errors" << QByteArray() << version;
    QTest::newRow("request line without version, bare close")
            << QByteArray("GET /\r\n\r\n") << "" << QByteArray() << QByteArray();
    // A higher minor version is still served: only the major version decides about 505.
    QTest::newRow("http/1.2 is 1.1")
            << QByteArray("GET / HTTP/1.2\r\n\r\n") << "errors" << QByteArray() << served;
    // The host setting is on and the request has none, yet it is served. The requirement starts
    // with HTTP/1.1.
    QTest::newRow("http/1.0") << QByteArray("GET / HTTP/1.0\r\n\r\n") << "host,errors"
                              << QByteArray() << served;
    QTest::newRow("no host, not required")
            << QByteArray("GET / HTTP/1.1\r\n\r\n") << "errors" << QByteArray() << served;
    // Each line brings its own line break, so the empty text for the first entry adds no line at
    // all. The others are present but do not form a host with an optional port.
    const QList<QPair<const char*, QByteArray>> hosts = {
        { "no host", "" },
        { "empty host", "Host: \r\n" },
        { "host with a space", "Host: a b\r\n" },
        { "port above 65535", "Host: a:65536\r\n" },
        { "port not a number", "Host: a:8x\r\n" },
        { "ipv6 unclosed", "Host: [::1\r\n" },
        { "ipv6 not an address", "Host: [zz]:80\r\n" },
        { "ipv6 unbracketed", "Host: ::1\r\n" },
    };
    for (const auto& [tag, line] : hosts) {
        // The tag is a temporary, which is fine because Qt Test keeps its own copy of a row's
        // name.
        QTest::newRow(QByteArray("required: ").append(tag).constData())
                << "GET / HTTP/1.1\r\n" + line + "\r\n"
                << "host,errors" << QByteArray() << bad;
    }
    QTest::newRow("required: no host, bare close")
            << QByteArray("GET / HTTP/1.1\r\n\r\n") << "host" << QByteArray() << QByteArray();
    // Forms that must pass: a name with a port, an IPv4 address, a bracketed IPv6 address, and the
    // less common characters a registered name may contain.
    for (const char* host : { "example.com:8080", "127.0.0.1", "[::1]:80", "a.b-c_d~" }) {
        QTest::newRow(QByteArray("required: ").append(host).constData())
                << QByteArray("GET / HTTP/1.1\r\nHost: ").append(host).append("\r\n\r\n")
                << "host,errors" << QByteArray() << served;
    }
    QTest::newRow("unknown method, 501") << QByteArray("FOO / HTTP/1.1\r\n\r\n") << "errors,501"
                                         << QByteArray() << notImplemented;
    // CONNECT is a method the parser knows, but here it gets the same answer as an unknown one.
    QTest::newRow("connect, 501") << QByteArray("CONNECT example.com:443 HTTP/1.1\r\n\r\n")
                                  << "errors,501" << QByteArray() << notImplemented;
    QTest::newRow("unknown method, 400")
            << QByteArray("FOO / HTTP/1.1\r\n\r\n") << "errors" << QByteArray() << bad;
    QTest::newRow("unknown method, 501 needs error statuses")
            << QByteArray("FOO / HTTP/1.1\r\n\r\n") << "501" << QByteArray() << QByteArray();
}

// What a head must be to reach the application, whatever the settings: a refused head gets a
// status with error statuses on, otherwise a bare close, and the application never sees it.
void tst_HttpRequest::judgesHead()
{
    QFETCH(QByteArray, raw);
    QFETCH(QString, settings);
    QFETCH(QByteArray, cutAfter);
    QFETCH(QByteArray, answer);
    TestServer server([](HttpRequest* req) {
        req->write(200, "ok", QStringLiteral("text/plain"));
        delete req;
    });
    ServerSettings set;
    set.errorStatuses = settings.contains(QLatin1String("errors"));
    set.requireHost = settings.contains(QLatin1String("host"));
    set.notImplementedStatus = settings.contains(QLatin1String("501"));
    // The rows compare full status lines such as 400 Bad Request, which need the phrases switched
    // on.
    set.reasonPhrases = true;
    server.setSettings(set);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    QList<int> cuts;
    // For the row cut between two hosts the text begins at byte 16 and is 11 bytes long, so the
    // cut falls at 27 and the second piece starts with st: b.
    if (!cutAfter.isEmpty())
        cuts.append(int(raw.indexOf(cutAfter) + cutAfter.size()));
    QVERIFY(writeInPieces(server, client, raw, cuts));
    const QByteArray response = readUntilClosed(client);
    QVERIFY2(response.startsWith(answer), response.constData());
    // Any response starts with an empty text, so the bare close needs this check of its own.
    if (answer.isEmpty())
        QCOMPARE(response, QByteArray());
    const bool refused = answer != "HTTP/1.1 200 OK\r\n";
    QCOMPARE(server.requests.size(), refused ? 0 : 1);
    // A refusal leaves a trace in one of two ways: as an error if the parser stopped, or as a
    // warning if the head was parsed and then turned down.
    if (refused)
        QVERIFY(!server.logged(QStringLiteral("ERROR")).isEmpty()
                || !server.logged(QStringLiteral("WARNING request refused")).isEmpty());
}

namespace {

// Returns the value of the first line with this name, spelled exactly so. Splitting at the line
// feed leaves a CR at the end of a line, which trimmed() removes. A missing header gives a null
// array, which compares equal to an empty one.
QByteArray headerValue(const QByteArray& head, const QByteArray& name)
{
    for (const QByteArray& line : head.split('\n')) {
        if (line.startsWith(name + ": "))
            return line.mid(name.size() + 2).trimmed();
    }
    return QByteArray();
}

} // namespace

void tst_HttpRequest::sendsNoBodyWhereNoneBelongs_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<bool>("keepAlive");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("appLength");
    QTest::addColumn<QByteArray>("length");
    QTest::addColumn<bool>("chunked");
    // Most cases run with and without a kept connection. On a kept one a body that should not be
    // there would be taken for the beginning of the next response.
    for (const bool kept : { false, true }) {
        const QByteArray on(kept ? ", kept" : "");
        const auto row = [&](const char* tag) -> QTestData& {
            return QTest::newRow((tag + on).constData());
        };
        // The answer to HEAD states the length GET would have had, 11 for hello world, and sends
        // none of it.
        row("head, write") << QByteArray("HEAD") << QByteArray("1.1") << kept << "write" << 200
                           << QString() << QByteArray("11") << false;
        row("head, write head") << QByteArray("HEAD") << QByteArray("1.1") << kept << "writeHead"
                                << 200 << QString() << QByteArray("11") << false;
        row("head, stream") << QByteArray("HEAD") << QByteArray("1.1") << kept << "stream" << 200
                            << QString() << QByteArray("11") << false;
        // Without a known length an HTTP/1.1 answer announces chunked framing, and for HEAD even
        // the closing chunk is left out.
        row("head, stream of unknown length")
                << QByteArray("HEAD") << QByteArray("1.1") << kept << "unknown" << 200 << QString()
                << QByteArray() << true;
        row("204, write") << QByteArray("GET") << QByteArray("1.1") << kept << "write" << 204
                          << QString() << QByteArray() << false;
        // A 204 has no content by definition, so even a length set by the application is removed.
        row("204, application's length dropped")
                << QByteArray("GET") << QByteArray("1.1") << kept << "write" << 204
                << QStringLiteral("5") << QByteArray() << false;
        row("204, stream of unknown length")
                << QByteArray("GET") << QByteArray("1.1") << kept << "unknown" << 204 << QString()
                << QByteArray() << false;
        row("103, write") << QByteArray("GET") << QByteArray("1.1") << kept << "write" << 103
                          << QString() << QByteArray() << false;
        row("304, write") << QByteArray("GET") << QByteArray("1.1") << kept << "write" << 304
                          << QString() << QByteArray() << false;
        row("304, write head") << QByteArray("GET") << QByteArray("1.1") << kept << "writeHead"
                               << 304 << QString() << QByteArray() << false;
        // A 304 may state the length of the content it spares the client, so the application's
        // 1234 stays, while the library does not add one from the body it was given.
        row("304, application's length kept")
                << QByteArray("GET") << QByteArray("1.1") << kept << "write" << 304
                << QStringLiteral("1234") << QByteArray("1234") << false;
        row("304, stream") << QByteArray("GET") << QByteArray("1.1") << kept << "stream" << 304
                           << QString() << QByteArray() << false;
    }
    QTest::newRow("head, write, http/1.0")
            << QByteArray("HEAD") << QByteArray("1.0") << false << "write" << 200 << QString()
            << QByteArray("11") << false;
    // Chunked framing does not exist in HTTP/1.0, so the head mentions neither a length nor an
    // encoding.
    QTest::newRow("head, stream of unknown length, http/1.0")
            << QByteArray("HEAD") << QByteArray("1.0") << false << "unknown" << 200 << QString()
            << QByteArray() << false;
}

// The answer to HEAD and the statuses without content carry no body on any connection, from
// any way of answering; a kept connection's next response follows the head directly.
void tst_HttpRequest::sendsNoBodyWhereNoneBelongs()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, version);
    QFETCH(bool, keepAlive);
    QFETCH(QString, reply);
    QFETCH(int, status);
    QFETCH(QString, appLength);
    QFETCH(QByteArray, length);
    QFETCH(bool, chunked);
    const QByteArray body("hello world");
    TestServer server([&](HttpRequest* req) {
        // The second request on a kept connection. Its known answer marks where the first response
        // ended.
        if (req->url().path() == QLatin1String("/next")) {
            req->write(200, "next", QStringLiteral("text/plain"));
            delete req;
            return;
        }
        if (!appLength.isEmpty())
            req->addHeader(QStringLiteral("Content-Length"), appLength);
        if (reply == QLatin1String("write")) {
            req->write(status, body, QStringLiteral("text/plain"));
        } else if (reply == QLatin1String("writeHead")) {
            req->writeHead(status, QStringLiteral("text/plain"), body.size());
        } else {
            auto* source = new QBuffer(req);
            source->setData(body);
            source->open(QIODevice::ReadOnly);
            // The size is the real one or -1 for unknown. Both must lead to signalDone even where
            // the body is suppressed, because the request is deleted only then.
            DataStream* stream = req->createDataStreamToClient(
                    status, QStringLiteral("text/plain"), source,
                    reply == QLatin1String("stream") ? body.size() : -1, 4096);
            connect(stream, &DataStream::signalDone, req, &QObject::deleteLater);
            return;
        }
        delete req;
    });
    ServerSettings settings;
    settings.keepAlive = keepAlive;
    settings.logLevel = LogLevel::Warning;
    server.setSettings(settings);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    // Both requests go out in one write. The second asks for the close, without which
    // readUntilClosed() would have to wait for a connection that stays open.
    client.write(method + " /x HTTP/" + version + "\r\n\r\n"
                 + (keepAlive ? "GET /next HTTP/1.1\r\nConnection: close\r\n\r\n" : ""));
    const QByteArray response = readUntilClosed(client);
    const qsizetype end = response.indexOf("\r\n\r\n");
    QVERIFY2(end > 0, response.constData());
    const QByteArray head = response.left(end + 4);
    const QByteArray rest = response.mid(end + 4);
    QVERIFY2(head.startsWith("HTTP/1.1 " + QByteArray::number(status) + " OK\r\n"),
             head.constData());
    QCOMPARE(headerValue(head, "Content-Length"), length);
    QCOMPARE(head.contains("Transfer-Encoding: chunked\r\n"), chunked);
    if (keepAlive) {
        // The rest must begin with the next status line at once; a single stray byte of the first
        // response's body would stand in front of it.
        QVERIFY2(rest.startsWith("HTTP/1.1 200 OK\r\n") && rest.endsWith("\r\n\r\nnext"),
                 rest.constData());
    } else {
        QCOMPARE(rest, QByteArray());
    }
}

// With the setting, every response says when it was made, the server's own refusals too.
void tst_HttpRequest::writesDateHeader()
{
    // The application sets a Date of its own, to see which one wins under either setting.
    TestServer server([](HttpRequest* req) {
        req->addHeader(QStringLiteral("Date"), QStringLiteral("stale"));
        req->write(200, "ok", QStringLiteral("text/plain"));
        delete req;
    });
    const QRegularExpression fixdate(QStringLiteral(
            "^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|"
            "Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT$"));
    for (const bool on : { false, true }) {
        ServerSettings settings;
        settings.dateHeader = on;
        settings.errorStatuses = true;
        server.setSettings(settings);
        // The first request is answered by the handler, the second is refused for its version by
        // the server without the handler's part.
        for (const QByteArray& raw :
             { QByteArray("GET / HTTP/1.1\r\n\r\n"), QByteArray("GET / HTTP/2.0\r\n\r\n") }) {
            QTcpSocket client;
            QVERIFY(connectClient(client, server.port()));
            const qint64 before = QDateTime::currentSecsSinceEpoch();
            client.write(raw);
            const QByteArray response = readUntilClosed(client);
            // Adding 2 keeps the line break of the last header but not the blank line, so that
            // header is found and counted as well.
            const QByteArray head = response.left(response.indexOf("\r\n\r\n") + 2);
            // Only the refusal with the setting off has no Date. With the setting off the
            // application's stale passes through, and with it on exactly one line means that the
            // library's replaced it.
            QCOMPARE(head.count("\r\nDate: "), 1 - int(!on && raw.contains("2.0")));
            const QByteArray date = headerValue(head, "Date");
            if (!on) {
                QVERIFY(date.isEmpty() || date == "stale");
                continue;
            }
            QVERIFY2(fixdate.match(QString::fromLatin1(date)).hasMatch(), date.constData());
            // The day's name belongs to the date, in English whatever the locale.
            const QString format = QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'");
            QDateTime sent = QLocale::c().toDateTime(QString::fromLatin1(date), format);
            // The GMT in the format is quoted text, so parsing yields local time. The digits are
            // declared to be UTC here without being converted.
            sent.setTimeSpec(Qt::UTC);
            QVERIFY(sent.isValid());
            // Formatting the parsed time again computes the day's name from the date, so a name
            // that does not belong to it would differ.
            QCOMPARE(QLocale::c().toString(sent, format), QString::fromLatin1(date));
            QVERIFY(sent.toSecsSinceEpoch() >= before - 1
                    && sent.toSecsSinceEpoch() <= QDateTime::currentSecsSinceEpoch());
        }
    }
}

void tst_HttpRequest::closesAfterResponseThatSaysClose_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("keepAlive");
    QTest::newRow("client asks for close")
            << QByteArray("GET / HTTP/1.1\r\nConnection: close\r\n\r\n") << "write" << true;
    QTest::newRow("http/1.0 client") << QByteArray("GET / HTTP/1.0\r\n\r\n") << "write" << true;
    QTest::newRow("http/1.0 client, stream")
            << QByteArray("GET / HTTP/1.0\r\n\r\n") << "stream" << true;
    // 100000 bytes were announced and 3 sent, while the test lets the server drain only 10. The
    // rest cannot be skipped to reach a next request, so the connection has to end.
    QTest::newRow("body above the drain bound left unread")
            << QByteArray("POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\nabc") << "write"
            << true;
    // The chunk announces 3 bytes and delivers abc, but XY stands where its line break belongs.
    QTest::newRow("stream failed on bad framing")
            << QByteArray("PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY")
            << "body" << true;
    QTest::newRow("answered while the server stops")
            << QByteArray("GET / HTTP/1.1\r\n\r\n") << "stop" << true;
    // One request per connection: the close follows the response, not the application's delete.
    QTest::newRow("without keep-alive") << QByteArray("GET / HTTP/1.1\r\n\r\n") << "write" << false;
    QTest::newRow("without keep-alive, stream")
            << QByteArray("GET / HTTP/1.1\r\n\r\n") << "stream" << false;
    QTest::newRow("without keep-alive, body left unread")
            << QByteArray("POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\nabc") << "write"
            << false;
    QTest::newRow("without keep-alive, stream failed on bad framing")
            << QByteArray("PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY")
            << "body" << false;
}

// A response that says "Connection: close" is followed by the close at once, although the
// application still holds its request (and never deletes it here).
void tst_HttpRequest::closesAfterResponseThatSaysClose()
{
    QFETCH(QByteArray, raw);
    QFETCH(QString, how);
    QFETCH(bool, keepAlive);
    // Source and sink are declared before the server and outlive it, because the request is not
    // deleted by the handler and its streams may last until the server goes.
    QBuffer source;
    source.setData("streamed");
    source.open(QIODevice::ReadOnly);
    QBuffer sink;
    sink.open(QIODevice::WriteOnly);
    QPointer<HttpRequest> held;
    // The stop case matches no branch: it only keeps the request, which is answered further down.
    TestServer server([&](HttpRequest* req) {
        held = req;
        if (how == QLatin1String("stream")) {
            req->createDataStreamToClient(200, QStringLiteral("text/plain"), &source, 8, 4096);
        } else if (how == QLatin1String("body")) {
            DataStream* s = req->createDataStreamFromClient(&sink, -1, 4096);
            connect(s, &DataStream::signalFailed, req,
                    [req]() { req->write(400, "bad", QStringLiteral("text/plain")); });
        } else if (how == QLatin1String("write")) {
            req->write(200, "ok", QStringLiteral("text/plain"));
        }
    });
    ServerSettings settings;
    settings.keepAlive = keepAlive;
    // A minute of idle time rules out that a close seen within the 3 seconds below comes from the
    // idle timer.
    settings.keepAliveIdleMsec = 60000;
    settings.keepAliveDrainBytes = 10;
    server.setSettings(settings);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write(raw);
    if (how == QLatin1String("stop")) {
        QTRY_VERIFY(held);
        // The request is unanswered when the stop begins, and the answer falls into the grace
        // period. It then has to say close although keep-alive is on.
        server.stop(30000);
        held->write(200, "ok", QStringLiteral("text/plain"));
    }
    // Far within the idle time, which would close it otherwise.
    const QByteArray response = readUntilClosed(client, 3000);
    // Shows that the connection has really ended and that reading did not just stop after its 3
    // seconds.
    QCOMPARE(client.state(), QAbstractSocket::UnconnectedState);
    QVERIFY2(response.contains("Connection: close\r\n"), response.constData());
    QVERIFY2(response.endsWith(how == QLatin1String("stream")         ? "streamed"
                                       : how == QLatin1String("body") ? "bad"
                                                                      : "ok"),
             response.constData());
}

void tst_HttpRequest::appendsHeaderLines_data()
{
    // Pairs of name and value; a name that starts with '=' is set by addHeader().
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QByteArray>("lines");
    QTest::newRow("two cookies") << QStringList{ "Set-Cookie", "a=1", "Set-Cookie", "b=2" }
                                 << QByteArray("Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n");
    // A line set with addHeader() stays when another is appended under the same name, and it comes
    // first.
    QTest::newRow("beside a set one") << QStringList{ "=Set-Cookie", "a=1", "Set-Cookie", "b=2" }
                                      << QByteArray("Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n");
    // In the other order addHeader() removes what was appended before: setting means that one line
    // is left.
    QTest::newRow("set after appended replaces them")
            << QStringList{ "Set-Cookie", "a=1", "Set-Cookie", "b=2", "=Set-Cookie", "c=3" }
            << QByteArray("Set-Cookie: c=3\r\n");
    // These names belong to the library and are recognised in any case and with a trailing space
    // or CR, so no spelling gets a second length or encoding into the head. Only X-A remains.
    QTest::newRow("the library's own are dropped") << QStringList{ "Content-Length",
                                                                   "99",
                                                                   "transfer-encoding",
                                                                   "chunked",
                                                                   "Connection ",
                                                                   "keep-alive",
                                                                   "Date",
                                                                   "x",
                                                                   "content-type",
                                                                   "x/y",
                                                                   "Content-Length\r",
                                                                   "7",
                                                                   "X-A",
                                                                   "1" }
                                                   << QByteArray("X-A: 1\r\n");
    // Control characters become spaces here too. X-B, line feed, Content-Length ends up as one odd
    // name with a space in it, not as a length header, so it is kept.
    QTest::newRow("no response splitting")
            << QStringList{ "X-A", "1\r\n\r\nHTTP/1.1 200 OK", "X-B\nContent-Length", "2" }
            << QByteArray("X-A: 1    HTTP/1.1 200 OK\r\nX-B Content-Length: 2\r\n");
}

// appendHeader() adds lines beside those of the same name; framing stays the library's.
void tst_HttpRequest::appendsHeaderLines()
{
    QFETCH(QStringList, calls);
    QFETCH(QByteArray, lines);
    TestServer server([&](HttpRequest* req) {
        for (int i = 0; i + 1 < calls.size(); i += 2) {
            if (calls.at(i).startsWith(QLatin1Char('=')))
                req->addHeader(calls.at(i).mid(1), calls.at(i + 1));
            else
                req->appendHeader(calls.at(i), calls.at(i + 1));
        }
        req->write(200, "ok", QStringLiteral("text/plain"));
        delete req;
    });
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write("GET / HTTP/1.1\r\n\r\n");
    const QByteArray response = readUntilClosed(client);
    // The library's lines as they stand for a two-byte answer. Appended lines follow them, which
    // is why the expected text can be put together from the two parts.
    QByteArray own = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n"
                     "Content-Type: text/plain\r\n";
    QCOMPARE(response, own + lines + "\r\nok");
    // Cookies stay out of the trace however they were set.
    QVERIFY(!server.log->join(QLatin1Char('\n')).contains(QLatin1String("a=1")));
}

namespace {

/** Refuses every WebSocket upgrade with a 403. */
class RefusingServer : public TestServer
{
public:
    // The answer is written before false is returned, and the request is not deleted here. The
    // caller ends the connection, as closesAfterRefusedUpgrade() checks.
    bool acceptWebSocket(HttpRequest* request) override
    {
        request->write(403, "no", QStringLiteral("text/plain"));
        return false;
    }
};

} // namespace

// A refused upgrade on a connection that could be kept says it ends, and ends.
void tst_HttpRequest::closesAfterRefusedUpgrade()
{
    RefusingServer server;
    ServerSettings settings;
    settings.keepAlive = true;
    // As long as this, the idle time cannot be the reason for a close within the 3 seconds of
    // waiting.
    settings.keepAliveIdleMsec = 60000;
    server.setSettings(settings);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write(
            "GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    const QByteArray response = readUntilClosed(client, 3000);
    QCOMPARE(client.state(), QAbstractSocket::UnconnectedState);
    QVERIFY2(response.startsWith("HTTP/1.1 403 OK\r\nConnection: close\r\n"), response.constData());
    QVERIFY(response.endsWith("\r\n\r\nno"));
}

// --- Bodies in memory ---

void tst_HttpRequest::readsBody_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QList<int>>("cuts");
    // The largest body accepted, with -1 for no limit. The rows sit exactly at the bound and one
    // byte beyond it.
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<QByteArray>("statusLine");
    // The body signalBodyRead() carries; null where the body is refused.
    QTest::addColumn<QByteArray>("body");

    const QByteArray ok("HTTP/1.1 200 OK\r\n");
    // The refusals carry their proper phrases although the test leaves reasonPhrases as it is.
    const QByteArray tooLarge("HTTP/1.1 413 Content Too Large\r\n");
    const QByteArray bad("HTTP/1.1 400 Bad Request\r\n");
    const QByteArray big(200 * 1000, 'b');
    const QByteArray lengthHead("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n");
    const QByteArray chunkedHead("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    const QByteArray chunks("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    // Length of the chunked head, from which the rows place their cuts within the chunks.
    const int head = int(chunkedHead.size());

    QTest::newRow("content-length")
            << lengthHead + "hello" << QList<int>{} << qint64(100) << ok << QByteArray("hello");
    QTest::newRow("content-length in pieces") << lengthHead + "hello" << QList<int>{ 10, 40 }
                                              << qint64(100) << ok << QByteArray("hello");
    QTest::newRow("large, exactly at the bound")
            << "PUT / HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" + big << QList<int>{ 100, 5000 }
            << qint64(big.size()) << ok << big;
    QTest::newRow("large, unlimited") << "PUT / HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" + big
                                      << QList<int>{ 100 } << qint64(-1) << ok << big;
    QTest::newRow("content-length one over")
            << lengthHead + "hello" << QList<int>{} << qint64(4) << tooLarge << QByteArray();
    // The expected body is empty but not null, a difference that counts here because null stands
    // for a refusal.
    QTest::newRow("empty body") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
                                << QList<int>{} << qint64(0) << ok << QByteArray("");
    // A request without any body still has to deliver the signal, or a handler that waits for it
    // would not answer.
    QTest::newRow("no body") << QByteArray("GET / HTTP/1.1\r\n\r\n") << QList<int>{} << qint64(10)
                             << ok << QByteArray("");
    QTest::newRow("chunked") << chunkedHead + chunks << QList<int>{} << qint64(100) << ok
                             << QByteArray("hello world");
    // Behind the head the cuts fall after the size digit, inside hello, and between the second
    // size line and its data.
    QTest::newRow("chunked in pieces")
            << chunkedHead + chunks << QList<int>{ 20, head + 1, head + 6, head + 13 }
            << qint64(100) << ok << QByteArray("hello world");
    // Only the data counts towards the bound: 5 + 6 = 11 bytes pass, while the size lines and line
    // breaks would exceed it.
    QTest::newRow("chunked, exactly at the bound") << chunkedHead + chunks << QList<int>{ head + 4 }
                                                   << qint64(11) << ok << QByteArray("hello world");
    QTest::newRow("chunked one over")
            << chunkedHead + chunks << QList<int>{} << qint64(10) << tooLarge << QByteArray();
    QTest::newRow("chunked one over, in pieces")
            << chunkedHead + chunks << QList<int>{ head + 4, head + 13 } << qint64(10) << tooLarge
            << QByteArray();
    // 30d40 is 200000 in hexadecimal. The first cut splits the number itself after 30d, so the
    // digits must be carried over to the next read.
    QTest::newRow("chunked, large")
            << chunkedHead + "30d40\r\n" + big + "\r\n0\r\n\r\n"
            << QList<int>{ head + 3, head + 3000 } << qint64(big.size()) << ok << big;
    QTest::newRow("bad chunk framing") << chunkedHead + "5\r\nhelloXX0\r\n\r\n"
                                       << QList<int>{} << qint64(100) << bad << QByteArray();
    // The second cut falls after the first chunk, so zz, which is no hexadecimal size, comes in a
    // read of its own after good data was taken in.
    QTest::newRow("bad chunk framing, in pieces")
            << chunkedHead + "5\r\nhello\r\nzz\r\n0\r\n\r\n"
            << QList<int>{ head + 2, head + 10 } << qint64(100) << bad << QByteArray();
}

// The body comes whole in one signal, however it is framed and cut; past the bound or
// malformed it is refused with a status whatever errorStatuses says, and the request ends.
void tst_HttpRequest::readsBody()
{
    QFETCH(QByteArray, raw);
    QFETCH(QList<int>, cuts);
    QFETCH(qint64, maxBytes);
    QFETCH(QByteArray, statusLine);
    QFETCH(QByteArray, body);
    QList<QByteArray> bodies;
    TestServer server(
            [&](HttpRequest* req) {
                req->readBody(maxBytes);
                // Connected only after readBody() was called. The signal must still arrive, even
                // for a short body that came together with the head. The pointer is captured by
                // value because the handler's parameter is gone by then.
                connect(req, &HttpRequest::signalBodyRead, req, [&, req](const QByteArray& got) {
                    bodies.append(got);
                    req->write(200, got, QStringLiteral("x/y"));
                    delete req;
                });
            },
            TestServer::Log::Warnings);
    ServerSettings settings;
    settings.logLevel = LogLevel::Warning;
    server.setSettings(settings);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    QVERIFY(writeInReads(server, client, raw, cuts));
    const QByteArray response = readUntilClosed(client);
    QVERIFY2(response.startsWith(statusLine), response.left(200).constData());
    // A refused body must not reach the signal at all, not even in part. The handler then does not
    // delete the request, so the last check of the test also shows that the library ended it.
    if (body.isNull()) {
        QCOMPARE(bodies.size(), 0);
        QCOMPARE(server.logged(QStringLiteral("ERROR readBody")).size(), 1);
    } else {
        QCOMPARE(bodies, QList<QByteArray>{ body });
        QVERIFY(response.endsWith("\r\n\r\n" + body));
        QCOMPARE(server.logged(QStringLiteral("ERROR")), QStringList());
    }
    QTRY_COMPARE(server.liveRequests(), 0);
}

// A client that breaks off halfway leaves the application without a signal, so the library has to
// end the request itself.
void tst_HttpRequest::readBodyEndsWhenClientLeaves()
{
    int bodies = 0;
    TestServer server(
            [&](HttpRequest* req) {
                req->readBody(1000);
                connect(req, &HttpRequest::signalBodyRead, req, [&, req]() {
                    ++bodies;
                    delete req;
                });
            },
            TestServer::Log::Warnings);
    ServerSettings settings;
    settings.logLevel = LogLevel::Warning;
    server.setSettings(settings);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    // Announces 100 bytes and sends 10, so readBody() is still waiting when the client goes.
    client.write("PUT / HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789");
    QTRY_COMPARE(server.requests.size(), 1);
    client.abort();
    // The list holds guarded pointers, which turn null when the request is destroyed. Nothing in
    // the handler deletes it in this case.
    QTRY_VERIFY(server.requests.at(0).isNull());
    // Leaves time for a signal that might come late, before the count is checked to be zero.
    QTest::qWait(50);
    QCOMPARE(bodies, 0);

    // The server carries on.
    QTcpSocket next;
    QVERIFY(connectClient(next, server.port()));
    next.write("PUT / HTTP/1.1\r\nContent-Length: 2\r\n\r\nok");
    QTRY_COMPARE(bodies, 1);
}

// The cases differ in whether an answer is written before the deletion, and in whether the
// connection's context is the request itself or an object that survives it.
void tst_HttpRequest::survivesRequestDeletedFromBodySignal_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("keepAlive");
    for (const bool keepAlive : { false, true }) {
        for (const char* how : { "delete", "answer and delete", "other context" }) {
            const QByteArray tag = QByteArray(how) + (keepAlive ? ", kept" : "");
            QTest::newRow(tag.constData()) << QString::fromLatin1(how) << keepAlive;
        }
    }
}

// The natural receiver of signalBodyRead() answers and deletes the request at once; on a kept
// connection the next request is then served on the same connection.
void tst_HttpRequest::survivesRequestDeletedFromBodySignal()
{
    QFETCH(QString, how);
    QFETCH(bool, keepAlive);
    const QByteArray data(100 * 1000, 'd');
    QObject other;
    int ended = 0;
    TestServer server(
            [&](HttpRequest* req) {
                if (req->url().path() == QLatin1String("/next")) {
                    req->write(200, "next", QStringLiteral("text/plain"));
                    delete req;
                    return;
                }
                req->readBody(data.size());
                // With the request as context, deleting it removes the very connection that is
                // being served at that moment; with the other object the connection remains.
                QObject* context = how == QLatin1String("other context") ? &other : req;
                connect(req, &HttpRequest::signalBodyRead, context,
                        [&, req](const QByteArray& body) {
                            ++ended;
                            if (how != QLatin1String("delete"))
                                req->write(200, QByteArray::number(body.size()),
                                           QStringLiteral("text/plain"));
                            delete req;
                            // The body outlives the request it came with.
                            QCOMPARE(body, data);
                        });
            },
            TestServer::Log::Warnings);
    ServerSettings settings;
    settings.keepAlive = keepAlive;
    settings.logLevel = LogLevel::Warning;
    server.setSettings(settings);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    // The first 100 body bytes travel with the head and the other 99900 follow only after the
    // hand-over, so the body is completed while readBody() is already waiting.
    client.write("PUT /up HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + data.left(100));
    QTRY_COMPARE(server.requests.size(), 1);
    client.write(data.mid(100));
    QTRY_COMPARE(ended, 1);
    QTRY_VERIFY(server.requests.at(0).isNull());
    // A request deleted without an answer leaves its client nothing to continue from, so even with
    // keep-alive that case ends in a close and takes the other branch.
    if (keepAlive && how != QLatin1String("delete")) {
        client.write("GET /next HTTP/1.1\r\n\r\n");
        // peek() leaves the bytes in place, so the condition can be tested repeatedly until the
        // whole answer is there and readAll() still gets it from the start.
        QTRY_VERIFY(client.bytesAvailable() > 0 && client.peek(1 << 16).endsWith("next"));
        QVERIFY(client.readAll().startsWith("HTTP/1.1 200 OK\r\n"));
        QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
        // The kept connection would stay open, so the client has to leave before the server can be
        // free of requests.
        client.abort();
        QTRY_COMPARE(server.liveRequests(), 0);
    } else {
        const QByteArray response = readUntilClosed(client);
        if (how != QLatin1String("delete"))
            QVERIFY(response.endsWith("\r\n\r\n100000"));
    }
}

// --- Presets ---

void tst_HttpRequest::servesWithRecommendedSettings_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QList<int>>("cuts");
    QTest::addColumn<QByteArray>("statusLine");
    QTest::addColumn<QByteArray>("body");
    // Whether the connection stays open and serves a second request.
    QTest::addColumn<bool>("kept");

    const QByteArray get("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QTest::newRow("get, kept") << get << QList<int>{} << QByteArray("HTTP/1.1 200 OK\r\n")
                               << QByteArray("hello") << true;
    // The cuts fall after GET and after the word Host, so both the method and a header line are
    // continued in a later read.
    QTest::newRow("get, kept, in pieces")
            << get << QList<int>{ 3, 20 } << QByteArray("HTTP/1.1 200 OK\r\n")
            << QByteArray("hello") << true;
    // The body is empty, but the head still states the 5 bytes of hello, which the test checks for
    // kept connections.
    QTest::newRow("head without body")
            << QByteArray("HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") << QList<int>{}
            << QByteArray("HTTP/1.1 200 OK\r\n") << QByteArray("") << true;
    // The refusal comes from the server and its body repeats the status as text. Such a response
    // ends the connection.
    QTest::newRow("no host") << QByteArray("GET / HTTP/1.1\r\n\r\n") << QList<int>{ 5 }
                             << QByteArray("HTTP/1.1 400 Bad Request\r\n")
                             << QByteArray("400 Bad Request\n") << false;
    QTest::newRow("unknown method")
            << QByteArray("BREW / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") << QList<int>{}
            << QByteArray("HTTP/1.1 501 Not Implemented\r\n") << QByteArray("501 Not Implemented\n")
            << false;
}

// The preset gives ordinary HTTP/1.1: kept connections, a Date on every response, HEAD without
// a body, a missing Host and an unknown method refused with their statuses.
void tst_HttpRequest::servesWithRecommendedSettings()
{
    QFETCH(QByteArray, raw);
    QFETCH(QList<int>, cuts);
    QFETCH(QByteArray, statusLine);
    QFETCH(QByteArray, body);
    QFETCH(bool, kept);
    TestServer server(
            [](HttpRequest* req) {
                req->write(200, "hello", QStringLiteral("text/plain"));
                delete req;
            },
            TestServer::Log::Warnings);
    ServerSettings settings = ServerSettings::recommended();
    settings.logLevel = LogLevel::Warning;
    server.setSettings(settings);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    QVERIFY(writeInReads(server, client, raw, cuts));
    QByteArray response;
    if (kept) {
        // On a kept connection no close marks the end of the response, so the wait looks for the
        // blank line followed by the expected body. For HEAD that is the blank line alone.
        QTRY_VERIFY(client.bytesAvailable() > 0 && client.peek(4096).contains("\r\n\r\n")
                    && client.peek(4096).endsWith("\r\n\r\n" + body));
        response = client.readAll();
        client.write("GET /again HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // The answer to the second request proves that the connection is usable, and after HEAD
        // also that no body was left in between.
        QTRY_VERIFY(client.peek(4096).endsWith("\r\n\r\nhello"));
        QVERIFY(client.readAll().startsWith("HTTP/1.1 200 OK\r\n"));
        QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
        QVERIFY(response.contains("\r\nConnection: keep-alive\r\n"));
    } else {
        response = readUntilClosed(client);
        QVERIFY(response.endsWith("\r\n\r\n" + body));
    }
    QVERIFY2(response.startsWith(statusLine), response.constData());
    QVERIFY2(response.contains("\r\nDate: "), response.constData());
    // The kept rows answer with hello or its length, 5 either way. The refusals have texts of 16
    // and 20 bytes, so a length of 5 must not appear there.
    QVERIFY2(response.contains("\r\nContent-Length: 5\r\n") == kept, response.constData());
    client.abort();
    QTRY_COMPARE(server.liveRequests(), 0);
}

// The generated moc code is included below because the class with Q_OBJECT is defined in this
// source file and not in a header.
VESK_TEST_MAIN(tst_HttpRequest)
#include "tst_httprequest.moc"
