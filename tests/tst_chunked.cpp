// SPDX-License-Identifier: MIT
// Bodies of unknown length: chunked request bodies decoded into a stream, and responses
// streamed without a length.
#include <vesk/DataStream.h>

#include "testsupport.h"

#include <vesk/HttpRequest.h>

#include <QBuffer>
#include <QCryptographicHash>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTest>

using namespace vesk;
using namespace vesk::test;

namespace {

// Gives the digest as 64 lowercase hex digits, so it can stand in a text/plain answer and be
// compared as text with what curl or Python prints.
QByteArray sha256(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// Makes the same bytes for the same size, so a test can rebuild the body it expects instead of
// storing it. The result holds letters alone, so no CR, LF or digit of the data can be taken for
// framing.
QByteArray generated(qint64 size)
{
    QByteArray data(size, Qt::Uninitialized);
    // Steps of 7 go through all 26 letters before they repeat: a, h, o, v, c and so on. The term i
    // / 1000 moves the pattern on by one letter per 1000 bytes: byte 1000 gives 7001 % 26 = 7, an
    // 'h', where 7000 % 26 alone would give 'g'.
    for (qint64 i = 0; i < size; ++i)
        data[i] = char('a' + (i * 7 + i / 1000) % 26);
    return data;
}

// Frames data as HTTP/1.1 chunks of at most `chunk` bytes, which must be above 0 or the loop does
// not advance. 2500 bytes with chunk 1000 give the sizes 3e8, 3e8 and 1f4, then the last chunk.
// Empty data gives the last chunk alone. streamsResponseWithoutLength() compares a response with
// this byte for byte, so the lowercase hex without extensions matters.
QByteArray chunkedEncoding(const QByteArray& data, int chunk)
{
    QByteArray out;
    for (qsizetype at = 0; at < data.size(); at += chunk) {
        const QByteArray piece = data.mid(at, chunk);
        out += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

/**
 * Takes every request body into a buffer with a stream of unknown length (at most 8 MiB) and
 * answers with its size and hash, or 400 with the reason the stream failed. GET /gen answers
 * with `generatedBody`, streamed without a length.
 */
class BodyServer : public TestServer
{
public:
    // The handler captures `this` before BodyServer's own members exist. That works because the
    // base constructor just starts listening, and requests come in later through the event loop.
    // Log::Warnings drops the debug lines that reads() counts, so writeInPieces() would time out
    // on this server; the tests here wait for the sinks' content or for a short time instead.
    BodyServer() : TestServer([this](HttpRequest* req) { handle(req); }, Log::Warnings) { }

    // Runs once per request handed over. GET takes the streaming answer; any other method (the
    // tests use PUT, curl's upload and Python's POST) is treated as an upload. The request owns
    // the buffer in both cases, so deleting the request ends the exchange and frees the buffer.
    void handle(HttpRequest* req)
    {
        if (req->method() == HTTP_GET) {
            auto* source = new QBuffer(req);
            // Set before open(), since QBuffer ignores setData() on an open buffer.
            source->setData(generatedBody);
            source->open(QIODevice::ReadOnly);
            // A length of the application's own would contradict a body without one.
            req->addHeader(QStringLiteral("Content-Length"), QStringLiteral("5"));
            // -1 stands for the unknown length. The 1000 is the piece size, which
            // streamsResponseWithoutLength() relies on when it expects chunks of exactly 1000
            // bytes.
            DataStream* s = req->createDataStreamToClient(200, QStringLiteral("text/plain"), source,
                                                          -1, 1000);
            // deleteLater() rather than delete, because the stream is still emitting when this
            // runs.
            connect(s, &DataStream::signalDone, req, &QObject::deleteLater);
            return;
        }
        auto* sink = new QBuffer(req);
        sink->open(QIODevice::WriteOnly);
        // Recorded before the stream is made, in the order of hand-over, so a test can find the
        // buffer of its second request at index 1 while the body is still coming in.
        sinks.append(sink);
        // maxSize is read here, at hand-over: a test that changes it must do so before its request
        // arrives.
        DataStream* s = req->createDataStreamFromClient(sink, -1, 64 * 1024, maxSize);
        // The size comes from the stream's own count and the hash from what reached the device, so
        // the answer shows a disagreement between the two. With req as the context, the connection
        // ends when the request is destroyed.
        connect(s, &DataStream::signalDone, req, [req, s, sink]() {
            req->write(200, QByteArray::number(s->bytesDelivered()) + ' ' + sha256(sink->data()),
                       QStringLiteral("text/plain"));
            req->deleteLater();
        });
        connect(s, &DataStream::signalFailed, req, [this, req, s, sink](const QString& reason) {
            // Copied now, because the buffer goes with the request. Both lists are filled before
            // the answer is written, so a test that has read the answer can check them without
            // waiting.
            failedWith.append(sink->data());
            failures.append(s->failure());
            // The reason becomes the body of the answer, and tests compare its text, as in "longer
            // than 10 bytes".
            req->write(400, reason.toUtf8(), QStringLiteral("text/plain"));
            req->deleteLater();
        });
    }

    // Set it before the GET arrives. Left empty, the chunked answer consists of the last chunk
    // alone, which answersRequestPipelinedBehindBody() expects at the end of its response.
    QByteArray generatedBody;
    // Guarded pointers, since a buffer is deleted with its request: an entry turns null then, but
    // keeps its index.
    QList<QPointer<QBuffer>> sinks;
    QList<QByteArray> failedWith;
    QList<DataStream::Failure> failures;
    // Above the 2 MiB that the real clients upload and below the 9 MiB of the row "longer than the
    // bound".
    qint64 maxSize = 8 * 1024 * 1024;
};

/** Takes every write but never reports one written: a stream into it waits after its first. */
class StalledSink : public QIODevice
{
public:
    StalledSink() { open(QIODevice::WriteOnly); }
    bool isSequential() const override { return true; }

    qint64 received = 0;

protected:
    qint64 readData(char*, qint64) override { return -1; }
    // Accepts the whole length but emits no bytesWritten(), which is the confirmation a stream
    // waits for. `received` still tells a test that the first write has come.
    qint64 writeData(const char*, qint64 len) override
    {
        received += len;
        return len;
    }
};

// Returns what follows the first blank line, with any chunk framing left in. It does not check
// that there is a blank line, so tests with a doubtful response look at its status line first.
QByteArray bodyOf(const QByteArray& response)
{
    return response.mid(response.indexOf("\r\n\r\n") + 4);
}

} // namespace

class tst_Chunked : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void decodesRequestBody_data();
    void decodesRequestBody();
    void rejectsBadFraming_data();
    void rejectsBadFraming();
    void takesUploadsFromRealClients_data();
    void takesUploadsFromRealClients();
    void streamsResponseWithoutLength_data();
    void streamsResponseWithoutLength();
    void readsContentLengthBodyUntilItsEnd();
    void boundsBodyThatCameWithTheHead();
    void answersRequestPipelinedBehindBody_data();
    void answersRequestPipelinedBehindBody();
    void rejectsBadLineEndInEveryRead_data();
    void rejectsBadLineEndInEveryRead();
    void boundsChunkLine_data();
    void boundsChunkLine();
    void boundsBufferedBodyOfFastSender();
};

void tst_Chunked::decodesRequestBody_data()
{
    // The cuts are offsets into `framed`, not into the whole request; the first piece carries the
    // head as well.
    QTest::addColumn<QByteArray>("framed");
    QTest::addColumn<QList<int>>("cuts");
    QTest::addColumn<QByteArray>("body");
    const QByteArray big = generated(300 * 1000 + 7);
    QTest::newRow("two chunks with the head")
            << QByteArray("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n") << QList<int>{}
            << QByteArray("hello world");
    QTest::newRow("extension and trailer")
            << QByteArray("5;name=value\r\nhello\r\n0\r\nX-Checksum: 1\r\n\r\n") << QList<int>{}
            << QByteArray("hello");
    // The cuts fall after the size digit 5, after "hel", after the first digit of the second
    // chunk's data, after its seventh, and just before the trailer's value. The size A is also an
    // uppercase hex digit, for 10.
    QTest::newRow("cut inside size, data and trailer")
            << QByteArray("5\r\nhello\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n")
            << QList<int>{ 1, 6, 14, 20, 33 } << QByteArray("hello0123456789");
    QTest::newRow("empty body") << QByteArray("0\r\n\r\n") << QList<int>{} << QByteArray();
    // 300007 bytes in chunks of 1000 make 300 full chunks and one of 7. The cut at 10 lies in the
    // first chunk's data, the others far into the body.
    QTest::newRow("many chunks, many reads")
            << chunkedEncoding(big, 1000) << QList<int>{ 10, 70000, 200000 } << big;
}

void tst_Chunked::decodesRequestBody()
{
    QFETCH(QByteArray, framed);
    QFETCH(QList<int>, cuts);
    QFETCH(QByteArray, body);
    BodyServer server;
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    const QByteArray raw = "PUT /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + framed;
    // Moves the cuts from offsets in `framed` to offsets in `raw`. With a cut of 1, the first
    // write is the head and one byte, and the next starts at headSize + 1.
    const int headSize = int(raw.size() - framed.size());
    int from = 0;
    // The end of the body is the last cut, so a row without cuts sends all in one write.
    cuts.append(int(framed.size()));
    for (int cut : cuts) {
        client.write(raw.mid(from, headSize + cut - from));
        from = headSize + cut;
        // waitForBytesWritten() also returns false when nothing is left to write, hence the second
        // condition. It serves just the client; the qWait() after it runs the event loop, in which
        // the server reads this piece before the next one joins it.
        QVERIFY(client.waitForBytesWritten(1000) || client.bytesToWrite() == 0);
        QTest::qWait(10);
    }
    const QByteArray response = readUntilClosed(client);
    QVERIFY2(response.startsWith("HTTP/1.1 200 OK\r\n"), response.constData());
    QCOMPARE(bodyOf(response), QByteArray::number(body.size()) + ' ' + sha256(body));
}

// These bytes follow a good chunk "hello" that was already delivered. The test takes rows under
// 100 bytes for bad framing and longer ones for a body above the bound, so a new row has to keep
// to that split.
void tst_Chunked::rejectsBadFraming_data()
{
    QTest::addColumn<QByteArray>("framed");
    // More than sixteen hex digits f, which no 64-bit size can hold.
    QTest::newRow("size overflows") << QByteArray("fffffffffffffffffff\r\nx");
    QTest::newRow("size not hex") << QByteArray("zz\r\nabc");
    QTest::newRow("negative size") << QByteArray("-5\r\nhello\r\n0\r\n\r\n");
    QTest::newRow("no crlf after data") << QByteArray("3\r\nabcXX3\r\nabc\r\n0\r\n\r\n");
    // The framing here is correct; 9 MiB of data fail just because BodyServer takes at most 8 MiB.
    QTest::newRow("longer than the bound")
            << chunkedEncoding(generated(9 * 1024 * 1024), 64 * 1024);
}

// Once the application streams the body, bad framing fails the stream: the application hears
// of it, its device holds only the bytes decoded before the fault, the connection ends, and
// other connections go on.
void tst_Chunked::rejectsBadFraming()
{
    QFETCH(QByteArray, framed);
    BodyServer server;
    QTcpSocket other;
    QVERIFY(connectClient(other, server.port()));
    // Left in the middle of its body while the second connection fails. Waiting for its sink gives
    // it index 0 and the failing upload index 1.
    other.write("PUT /other HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
    QTRY_COMPARE(server.sinks.size(), 1);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write("PUT /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
    QTRY_COMPARE(server.sinks.size(), 2);
    // The stream must have delivered this chunk before the fault is sent: the test is about a
    // stream that is already running.
    QTRY_COMPARE(server.sinks.at(1)->data(), QByteArray("hello"));
    client.write(framed);
    const QByteArray response = readUntilClosed(client, 10000);
    // write() was given the code 400 and no phrase, and the status line expected with it says OK.
    QVERIFY2(response.startsWith("HTTP/1.1 400 OK\r\n"), response.left(200).constData());
    QCOMPARE(server.failedWith.size(), 1);
    QCOMPARE(server.failures.first(),
             framed.size() < 100 ? DataStream::Failure::BadInput : DataStream::Failure::TooLong);
    // What was decoded before the fault, in its read too, is delivered.
    if (framed.size() < 100)
        QCOMPARE(server.failedWith.first(),
                 QByteArray(framed.startsWith("3\r\nabc") ? "helloabc" : "hello"));
    // Holds for the row above the bound too: the device gets no more than the 8 MiB allowed.
    QVERIFY(server.failedWith.first().size() <= 8 * 1024 * 1024);
    // Ends the first upload, whose 3 bytes must have survived the other connection's failure.
    other.write("0\r\n\r\n");
    QCOMPARE(bodyOf(readUntilClosed(other)), "3 " + sha256("abc"));
}

void tst_Chunked::takesUploadsFromRealClients_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    // Reading from stdin, curl cannot know the length and sends chunks. PORT is filled in by the
    // test once the server has its port. Both clients have a limit of 10 s, below the 15 s the
    // test waits, so that a stuck client can report its own error.
    QTest::newRow("curl -T - (stdin)")
            << QStringLiteral("curl")
            << QStringList{ QStringLiteral("-sS"), QStringLiteral("-m"),
                            QStringLiteral("10"),  QStringLiteral("-T"),
                            QStringLiteral("-"),   QStringLiteral("http://127.0.0.1:PORT/up") };
    QTest::newRow("python generator")
            << QStringLiteral("python3")
            << QStringList{ QStringLiteral("-c"),
                            QStringLiteral("import http.client, sys\n"
                                           "data = sys.stdin.buffer.read()\n"
                                           "def pieces():\n"
                                           "    for i in range(0, len(data), 7777):\n"
                                           "        yield data[i:i + 7777]\n"
                                           "c = http.client.HTTPConnection('127.0.0.1', PORT, "
                                           "timeout=10)\n"
                                           "c.request('POST', '/up', body=pieces(), "
                                           "encode_chunked=True)\n"
                                           "print(c.getresponse().read().decode(), end='')\n") };
}

void tst_Chunked::takesUploadsFromRealClients()
{
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    const QString path = QStandardPaths::findExecutable(program);
    VESK_REQUIRE_TOOL(!path.isEmpty(), "client not installed");
    BodyServer server;
    for (QString& arg : args)
        arg.replace(QStringLiteral("PORT"), QString::number(server.port()));
    // Not a multiple of the generator's 7777 bytes, so its last chunk is a short one.
    const QByteArray data = generated(2 * 1024 * 1024 + 3);
    QProcess process;
    process.start(path, args);
    QVERIFY(process.waitForStarted());
    process.write(data);
    // Takes effect once the pending data is written. Without it the client would wait for the end
    // of its stdin and the upload would not finish.
    process.closeWriteChannel();
    // The server runs in this thread, so the wait has to run the event loop; a blocking
    // waitForFinished() would keep the server from reading the upload.
    QTRY_COMPARE_WITH_TIMEOUT(process.state(), QProcess::NotRunning, 15000);
    // stderr is part of the comparison, so an error message of the client appears in the failure
    // report.
    QCOMPARE(process.readAllStandardOutput() + process.readAllStandardError(),
             QByteArray::number(data.size()) + ' ' + sha256(data));
}

void tst_Chunked::streamsResponseWithoutLength_data()
{
    // Either one of the two raw modes, told by the prefix "raw", or the name of the program to
    // look for.
    QTest::addColumn<QString>("client");
    QTest::newRow("raw http/1.1") << QStringLiteral("raw11");
    QTest::newRow("raw http/1.0") << QStringLiteral("raw10");
    QTest::newRow("curl") << QStringLiteral("curl");
    QTest::newRow("python http.client") << QStringLiteral("python3");
}

void tst_Chunked::streamsResponseWithoutLength()
{
    QFETCH(QString, client);
    BodyServer server;
    // 25011 bytes: 25 chunks of 1000 and a last one of 11 on the HTTP/1.1 path.
    server.generatedBody = generated(25 * 1000 + 11);
    const QByteArray& body = server.generatedBody;
    if (client.startsWith(QLatin1String("raw"))) {
        QTcpSocket socket;
        QVERIFY(connectClient(socket, server.port()));
        const bool old = client == QLatin1String("raw10");
        // HTTP/1.0 knows no chunked coding, so there the body must come bare and the closing of
        // the connection marks its end.
        socket.write(old ? "GET /gen HTTP/1.0\r\n\r\n" : "GET /gen HTTP/1.1\r\n\r\n");
        const QByteArray response = readUntilClosed(socket);
        const QByteArray head = response.left(response.indexOf("\r\n\r\n") + 4);
        // The handler added a Content-Length of 5 itself; it must not reach the client, which
        // would stop after 5 bytes.
        QVERIFY(!head.contains("Content-Length"));
        QCOMPARE(head.contains("Transfer-Encoding: chunked\r\n"), !old);
        QCOMPARE(bodyOf(response), old ? body : chunkedEncoding(body, 1000));
        return;
    }
    const QString path = QStandardPaths::findExecutable(client);
    VESK_REQUIRE_TOOL(!path.isEmpty(), "client not installed");
    const QString url = QStringLiteral("http://127.0.0.1:%1/gen").arg(server.port());
    // Both programs undo the chunking themselves, so their output is compared with the plain body.
    const QStringList args = client == QLatin1String("curl")
            ? QStringList{ QStringLiteral("-sS"), QStringLiteral("-m"), QStringLiteral("10"), url }
            : QStringList{ QStringLiteral("-c"),
                           QStringLiteral("import http.client, sys\n"
                                          "c = http.client.HTTPConnection('127.0.0.1', %1)\n"
                                          "c.request('GET', '/gen')\n"
                                          "sys.stdout.buffer.write(c.getresponse().read())\n")
                                   .arg(server.port()) };
    QProcess process;
    process.start(path, args);
    QTRY_COMPARE_WITH_TIMEOUT(process.state(), QProcess::NotRunning, 10000);
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(process.readAllStandardOutput(), body);
}

// A stream of unknown length over a Content-Length body runs to the body's end.
void tst_Chunked::readsContentLengthBodyUntilItsEnd()
{
    BodyServer server;
    const QByteArray body = generated(50000);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    // The 13 bytes behind the body go out in the same write. Had the stream taken them, the answer
    // would report 50013 bytes and another hash.
    client.write("PUT /up HTTP/1.1\r\nContent-Length: 50000\r\n\r\n" + body + "trailing junk");
    QCOMPARE(bodyOf(readUntilClosed(client)), "50000 " + sha256(body));
}

// The bound holds for the bytes parsed with the head as for those read later.
void tst_Chunked::boundsBodyThatCameWithTheHead()
{
    BodyServer server;
    server.maxSize = 10;
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    // The size 64 is hex for 100 bytes, ten times the bound. One write sends head and body
    // together, so the body can be parsed along with the head.
    client.write("PUT /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n"
                 + QByteArray(100, 'x') + "\r\n0\r\n\r\n");
    const QByteArray response = readUntilClosed(client);
    QVERIFY2(response.startsWith("HTTP/1.1 400 OK\r\n"), response.constData());
    QCOMPARE(bodyOf(response), QByteArray("longer than 10 bytes"));
    QCOMPARE(server.failures, QList<DataStream::Failure>{ DataStream::Failure::TooLong });
}

void tst_Chunked::answersRequestPipelinedBehindBody_data()
{
    // `framing` holds the rest of the head and the body. An empty `cutAfter` means one write;
    // otherwise `before` is what the sink must hold once everything up to the cut has been taken.
    QTest::addColumn<QByteArray>("framing");
    QTest::addColumn<QByteArray>("cutAfter");
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<bool>("atHead");
    const QByteArray chunked(
            "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    const QByteArray length("Content-Length: 11\r\n\r\nhello world");
    for (const bool atHead : { false, true }) {
        const QByteArray on(atHead ? ", handed over at head" : "");
        const auto row = [&](const char* tag) -> QTestData& {
            return QTest::newRow((tag + on).constData());
        };
        row("chunked, one write") << chunked << QByteArray() << QByteArray() << atHead;
        row("chunked, cut in its data")
                << chunked << QByteArray("hel") << QByteArray("hel") << atHead;
        // All the data is there, yet the body has not ended: the last chunk comes with the
        // pipelined request.
        row("chunked, cut before its last chunk")
                << chunked << QByteArray(" world\r\n") << QByteArray("hello world") << atHead;
        row("content-length, one write") << length << QByteArray() << QByteArray() << atHead;
        row("content-length, cut") << length << QByteArray("hel") << QByteArray("hel") << atHead;
    }
}

// A request that follows a body in the same packet is answered after it, however the body was
// framed and wherever the network cut it.
void tst_Chunked::answersRequestPipelinedBehindBody()
{
    QFETCH(QByteArray, framing);
    QFETCH(QByteArray, cutAfter);
    QFETCH(QByteArray, before);
    QFETCH(bool, atHead);
    BodyServer server;
    ServerSettings settings;
    // Without it the connection would not stay open for the second request. That one asks for
    // "Connection: close", so readUntilClosed() ends after its answer.
    settings.keepAlive = true;
    settings.handOverAtHead = atHead;
    server.setSettings(settings);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    const QByteArray raw =
            "PUT /up HTTP/1.1\r\n" + framing + "GET /gen HTTP/1.1\r\nConnection: close\r\n\r\n";
    // The cut lies behind the first place where the text occurs, so the text must not appear in
    // the head. For "hel" in the Content-Length row, the head is 40 bytes and the cut is 43.
    const qsizetype cut = cutAfter.isEmpty() ? raw.size() : raw.indexOf(cutAfter) + cutAfter.size();
    client.write(raw.left(cut));
    if (cut < raw.size()) {
        // The stream has taken everything before the cut: the rest comes in a read of its own.
        QTRY_VERIFY(!server.sinks.isEmpty() && server.sinks.first()
                    && server.sinks.first()->data() == before);
        client.write(raw.mid(cut));
    }
    const QByteArray response = readUntilClosed(client);
    QCOMPARE(response.count("HTTP/1.1 200 OK\r\n"), 2);
    // The second status line follows the first answer's hash directly: the answers come in order,
    // with nothing between them.
    QVERIFY2(response.contains("\r\n\r\n11 " + sha256("hello world") + "HTTP/1.1 200 OK\r\n"),
             response.constData());
    // generatedBody is empty here, so the second answer has no data chunk.
    QVERIFY2(response.endsWith("Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
             response.constData());
}

void tst_Chunked::rejectsBadLineEndInEveryRead_data()
{
    QTest::addColumn<QByteArray>("framed");
    QTest::addColumn<QByteArray>("cutAfter");
    QTest::addColumn<QByteArray>("decoded");
    QTest::addColumn<bool>("atHead");
    // In `first`, XY stands where the CRLF after "abc" belongs. In `later`, the first chunk is
    // correct and the second ends in CR and X, so half of its line end is right.
    const QByteArray first("3\r\nabcXY5\r\nhello\r\n0\r\n\r\n");
    const QByteArray later("3\r\nabc\r\n5\r\nhello\rX0\r\n\r\n");
    for (const bool atHead : { false, true }) {
        const QByteArray on(atHead ? ", handed over at head" : "");
        const auto row = [&](const char* tag) -> QTestData& {
            return QTest::newRow((tag + on).constData());
        };
        // `decoded` serves twice: as the sink's content before the rest is sent and as its content
        // at the failure. Both are the same because the bytes after the cut add no data before the
        // fault.
        row("with the head") << first << QByteArray() << QByteArray("abc") << atHead;
        row("cut before the line end") << first << QByteArray("abc") << QByteArray("abc") << atHead;
        row("cut inside the line end") << QByteArray("3\r\nabc\rX5\r\nhello\r\n0\r\n\r\n")
                                       << QByteArray("abc\r") << QByteArray("abc") << atHead;
        row("second chunk, with the head")
                << later << QByteArray() << QByteArray("abchello") << atHead;
        row("second chunk, cut before its line end")
                << later << QByteArray("hello") << QByteArray("abchello") << atHead;
        row("second chunk, cut inside its line end")
                << later << QByteArray("hello\r") << QByteArray("abchello") << atHead;
    }
}

// Two bytes after a chunk's data that are no CRLF fail the body's stream, in the read that
// came with the head as in any later one, wherever a read ends.
void tst_Chunked::rejectsBadLineEndInEveryRead()
{
    QFETCH(QByteArray, framed);
    QFETCH(QByteArray, cutAfter);
    QFETCH(QByteArray, decoded);
    QFETCH(bool, atHead);
    BodyServer server;
    ServerSettings settings;
    settings.keepAlive = true;
    settings.handOverAtHead = atHead;
    server.setSettings(settings);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    const QByteArray raw = "PUT /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + framed;
    const qsizetype cut = cutAfter.isEmpty() ? raw.size() : raw.indexOf(cutAfter) + cutAfter.size();
    client.write(raw.left(cut));
    if (cut < raw.size()) {
        // The stream has taken the data before the cut.
        QTRY_VERIFY(!server.sinks.isEmpty() && server.sinks.first()
                    && server.sinks.first()->data() == decoded);
        client.write(raw.mid(cut));
    }
    const QByteArray response = readUntilClosed(client);
    QVERIFY2(response.startsWith("HTTP/1.1 400 OK\r\n"), response.constData());
    // Closed despite keepAlive: after broken framing nobody can tell where a next request would
    // begin.
    QVERIFY2(response.contains("Connection: close\r\n"), response.constData());
    QCOMPARE(server.failures, QList<DataStream::Failure>{ DataStream::Failure::BadInput });
    // Comparing whole lists also proves that the stream failed once and not again for the rest of
    // the input.
    QCOMPARE(server.failedWith, QList<QByteArray>{ decoded });
}

void tst_Chunked::boundsChunkLine_data()
{
    // `pad` holds extra header lines, each with its CRLF. `decoded` counts just for rows in which
    // a stream fails; the others leave it empty.
    QTest::addColumn<QByteArray>("pad");
    QTest::addColumn<QByteArray>("framed");
    QTest::addColumn<bool>("atHead");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("decoded");
    // Behind a large head, the first read ends inside the first chunk line.
    const QByteArray largeHead = "X-Pad: " + QByteArray(6000, 'p') + "\r\n";
    // With the size digit this makes a line of 7004 bytes, under the bound of 8192; `beyond` makes
    // one of 20004.
    const QByteArray within = ";x=" + QByteArray(7000, 'a');
    const QByteArray beyond = ";x=" + QByteArray(20000, 'a');
    for (const bool atHead : { false, true }) {
        const QByteArray on(atHead ? ", handed over at head" : "");
        const auto row = [&](const char* tag) -> QTestData& {
            return QTest::newRow((tag + on).constData());
        };
        row("extension within the bound, behind a large head")
                << largeHead << "5" + within + "\r\nhello\r\n0\r\n\r\n"
                << atHead << QByteArray("HTTP/1.1 200 OK") << QByteArray();
        // Trailer fields are not chunk lines: 20000 bytes of them pass, though a chunk line of
        // that length would not.
        row("large trailer fields")
                << QByteArray() << "5\r\nhello\r\n0\r\nX-T: " + QByteArray(20000, 't') + "\r\n\r\n"
                << atHead << QByteArray("HTTP/1.1 200 OK") << QByteArray();
        row("large trailer fields of an empty body")
                << QByteArray() << "0\r\nX-T: " + QByteArray(20000, 't') + "\r\n\r\n"
                << atHead << QByteArray("HTTP/1.1 200 OK") << QByteArray();
        row("extension within the bound")
                << QByteArray() << "5" + within + "\r\nhello\r\n0\r\n\r\n"
                << atHead << QByteArray("HTTP/1.1 200 OK") << QByteArray();
        row("extension within the bound, second chunk")
                << QByteArray() << "5\r\nhello\r\n5" + within + "\r\nworld\r\n0\r\n\r\n"
                << atHead << QByteArray("HTTP/1.1 200 OK") << QByteArray();
        // Before any data, the request itself refuses it; handed over, its stream does.
        row("first chunk's extension beyond the bound")
                << QByteArray() << "5" + beyond + "\r\nhello\r\n0\r\n\r\n"
                << atHead
                << QByteArray(atHead ? "HTTP/1.1 400 OK" : "HTTP/1.1 413 Content Too Large")
                << QByteArray();
        row("second chunk's extension beyond the bound")
                << QByteArray() << "5\r\nhello\r\n5" + beyond + "\r\nworld\r\n0\r\n\r\n"
                << atHead << QByteArray("HTTP/1.1 400 OK") << QByteArray("hello");
        // The line of the last chunk, of size 0, is bounded like the others, and "hello" has been
        // delivered by then.
        row("last chunk's extension beyond the bound")
                << QByteArray() << "5\r\nhello\r\n0" + beyond + "\r\n\r\n"
                << atHead << QByteArray("HTTP/1.1 400 OK") << QByteArray("hello");
    }
}

// A chunk line (size and extensions) is bounded, which the parser does not do: beyond the bound
// the request is refused as too large, and the connection ends after the answer.
void tst_Chunked::boundsChunkLine()
{
    QFETCH(QByteArray, pad);
    QFETCH(QByteArray, framed);
    QFETCH(bool, atHead);
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, decoded);
    BodyServer server;
    ServerSettings settings;
    settings.keepAlive = true;
    settings.errorStatuses = true;
    settings.handOverAtHead = atHead;
    server.setSettings(settings);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    // "Connection: close" lets the accepted rows end as well; with keepAlive alone,
    // readUntilClosed() would wait out its 5 s.
    client.write("PUT /up HTTP/1.1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n" + pad
                 + "\r\n" + framed);
    const QByteArray response = readUntilClosed(client);
    QVERIFY2(response.startsWith(answer), response.left(300).constData());
    if (answer.contains("200"))
        return;
    QVERIFY2(response.contains("Connection: close\r\n"), response.constData());
    // No request recorded means that the handler did not run: the request was refused before
    // hand-over, so there is no stream to check and the warning in the log is the evidence.
    if (server.requests.isEmpty()) {
        QVERIFY(!server.logged(QStringLiteral("WARNING request refused (413)")).isEmpty());
        return;
    }
    QCOMPARE(bodyOf(response), QByteArray("chunk line above 8192 bytes"));
    QCOMPARE(server.failures, QList<DataStream::Failure>{ DataStream::Failure::TooLong });
    QCOMPARE(server.failedWith, QList<QByteArray>{ decoded });
}

// A chunked body that arrives faster than it is taken waits in the client and the network, not in
// the server: the socket's buffer and the decoded bytes stay bounded.
void tst_Chunked::boundsBufferedBodyOfFastSender()
{
    // Declared before the server, as `request` is, so both outlive it: the stream writes into the
    // sink, and the handler holds references to both.
    StalledSink sink;
    QPointer<HttpRequest> request;
    TestServer server(
            [&](HttpRequest* req) {
                request = req;
                req->createDataStreamFromClient(&sink, -1, 4096);
            },
            TestServer::Log::Warnings);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write("PUT /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    // 60000 is ea60 in hex, so a chunk takes 60008 bytes on the wire. The 600 of them make about
    // 34 MiB, and no last chunk follows: the body does not end during the test.
    const QByteArray chunk = QByteArray::number(60000, 16) + "\r\n" + generated(60000) + "\r\n";
    for (int i = 0; i < 600; ++i)
        client.write(chunk);
    QTRY_VERIFY(request && sink.received > 0);
    // There is one connection, so this is its accepted socket.
    QTcpSocket* socket = server.tcpServer()->findChild<QTcpSocket*>();
    QVERIFY(socket);
    // The socket reads until its buffer is full; then nothing more is taken while the sink does
    // not confirm, and what came in stays bounded.
    QTRY_VERIFY(socket->readBufferSize() > 0
                && socket->bytesAvailable() >= socket->readBufferSize());
    // Gives a server that went on reading the time to show it before the sizes are checked.
    QTest::qWait(50);
    constexpr qint64 decodeAhead = 64 * 1024;
    QVERIFY2(socket->bytesAvailable() <= 2 * decodeAhead,
             qPrintable(QString::number(socket->bytesAvailable())));
    // The decoded bytes wait in a device below the request. The check allows the 64 KiB and one
    // whole chunk more, 125536 bytes.
    for (QIODevice* device : request->findChildren<QIODevice*>()) {
        QVERIFY2(device->bytesAvailable() <= decodeAhead + 60000,
                 qPrintable(QString::number(device->bytesAvailable())));
    }
    // Part of the body is still in the client's own buffer: the stall has reached the sender.
    QVERIFY(client.bytesToWrite() > 0);
}

VESK_TEST_MAIN(tst_Chunked)
#include "tst_chunked.moc"
