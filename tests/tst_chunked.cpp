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

QByteArray sha256(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

QByteArray generated(qint64 size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        data[i] = char('a' + (i * 7 + i / 1000) % 26);
    return data;
}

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
    BodyServer() : TestServer([this](HttpRequest* req) { handle(req); }, Log::Warnings) { }

    void handle(HttpRequest* req)
    {
        if (req->method() == HTTP_GET) {
            auto* source = new QBuffer(req);
            source->setData(generatedBody);
            source->open(QIODevice::ReadOnly);
            // A length of the application's own would contradict a body without one.
            req->addHeader(QStringLiteral("Content-Length"), QStringLiteral("5"));
            DataStream* s = req->createDataStreamToClient(200, QStringLiteral("text/plain"), source,
                                                          -1, 1000);
            connect(s, &DataStream::signalDone, req, &QObject::deleteLater);
            return;
        }
        auto* sink = new QBuffer(req);
        sink->open(QIODevice::WriteOnly);
        sinks.append(sink);
        DataStream* s = req->createDataStreamFromClient(sink, -1, 64 * 1024, maxSize);
        connect(s, &DataStream::signalDone, req, [req, s, sink]() {
            req->write(200, QByteArray::number(s->bytesDelivered()) + ' ' + sha256(sink->data()),
                       QStringLiteral("text/plain"));
            req->deleteLater();
        });
        connect(s, &DataStream::signalFailed, req, [this, req, s, sink](const QString& reason) {
            failedWith.append(sink->data());
            failures.append(s->failure());
            req->write(400, reason.toUtf8(), QStringLiteral("text/plain"));
            req->deleteLater();
        });
    }

    QByteArray generatedBody;
    QList<QPointer<QBuffer>> sinks;
    QList<QByteArray> failedWith;
    QList<DataStream::Failure> failures;
    qint64 maxSize = 8 * 1024 * 1024;
};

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
};

void tst_Chunked::decodesRequestBody_data()
{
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
    QTest::newRow("cut inside size, data and trailer")
            << QByteArray("5\r\nhello\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n")
            << QList<int>{ 1, 6, 14, 20, 33 } << QByteArray("hello0123456789");
    QTest::newRow("empty body") << QByteArray("0\r\n\r\n") << QList<int>{} << QByteArray();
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
    const int headSize = int(raw.size() - framed.size());
    int from = 0;
    cuts.append(int(framed.size()));
    for (int cut : cuts) {
        client.write(raw.mid(from, headSize + cut - from));
        from = headSize + cut;
        QVERIFY(client.waitForBytesWritten(1000) || client.bytesToWrite() == 0);
        QTest::qWait(10);
    }
    const QByteArray response = readUntilClosed(client);
    QVERIFY2(response.startsWith("HTTP/1.1 200 OK\r\n"), response.constData());
    QCOMPARE(bodyOf(response), QByteArray::number(body.size()) + ' ' + sha256(body));
}

void tst_Chunked::rejectsBadFraming_data()
{
    QTest::addColumn<QByteArray>("framed");
    QTest::newRow("size overflows") << QByteArray("fffffffffffffffffff\r\nx");
    QTest::newRow("size not hex") << QByteArray("zz\r\nabc");
    QTest::newRow("negative size") << QByteArray("-5\r\nhello\r\n0\r\n\r\n");
    QTest::newRow("no crlf after data") << QByteArray("3\r\nabcXX3\r\nabc\r\n0\r\n\r\n");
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
    other.write("PUT /other HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
    QTRY_COMPARE(server.sinks.size(), 1);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write("PUT /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
    QTRY_COMPARE(server.sinks.size(), 2);
    QTRY_COMPARE(server.sinks.at(1)->data(), QByteArray("hello"));
    client.write(framed);
    const QByteArray response = readUntilClosed(client, 10000);
    QVERIFY2(response.startsWith("HTTP/1.1 400 OK\r\n"), response.left(200).constData());
    QCOMPARE(server.failedWith.size(), 1);
    QCOMPARE(server.failures.first(),
             framed.size() < 100 ? DataStream::Failure::BadInput : DataStream::Failure::TooLong);
    if (framed.size() < 100)
        QCOMPARE(server.failedWith.first(), QByteArray("hello"));
    QVERIFY(server.failedWith.first().size() <= 8 * 1024 * 1024);
    other.write("0\r\n\r\n");
    QCOMPARE(bodyOf(readUntilClosed(other)), "3 " + sha256("abc"));
}

void tst_Chunked::takesUploadsFromRealClients_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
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
    if (path.isEmpty())
        QSKIP("client not installed");
    BodyServer server;
    for (QString& arg : args)
        arg.replace(QStringLiteral("PORT"), QString::number(server.port()));
    const QByteArray data = generated(2 * 1024 * 1024 + 3);
    QProcess process;
    process.start(path, args);
    QVERIFY(process.waitForStarted());
    process.write(data);
    process.closeWriteChannel();
    QTRY_COMPARE_WITH_TIMEOUT(process.state(), QProcess::NotRunning, 15000);
    QCOMPARE(process.readAllStandardOutput() + process.readAllStandardError(),
             QByteArray::number(data.size()) + ' ' + sha256(data));
}

void tst_Chunked::streamsResponseWithoutLength_data()
{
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
    server.generatedBody = generated(25 * 1000 + 11);
    const QByteArray& body = server.generatedBody;
    if (client.startsWith(QLatin1String("raw"))) {
        QTcpSocket socket;
        QVERIFY(connectClient(socket, server.port()));
        const bool old = client == QLatin1String("raw10");
        socket.write(old ? "GET /gen HTTP/1.0\r\n\r\n" : "GET /gen HTTP/1.1\r\n\r\n");
        const QByteArray response = readUntilClosed(socket);
        const QByteArray head = response.left(response.indexOf("\r\n\r\n") + 4);
        QVERIFY(!head.contains("Content-Length"));
        QCOMPARE(head.contains("Transfer-Encoding: chunked\r\n"), !old);
        QCOMPARE(bodyOf(response), old ? body : chunkedEncoding(body, 1000));
        return;
    }
    const QString path = QStandardPaths::findExecutable(client);
    if (path.isEmpty())
        QSKIP("client not installed");
    const QString url = QStringLiteral("http://127.0.0.1:%1/gen").arg(server.port());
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
    client.write("PUT /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n"
                 + QByteArray(100, 'x') + "\r\n0\r\n\r\n");
    const QByteArray response = readUntilClosed(client);
    QVERIFY2(response.startsWith("HTTP/1.1 400 OK\r\n"), response.constData());
    QCOMPARE(bodyOf(response), QByteArray("longer than 10 bytes"));
    QCOMPARE(server.failures, QList<DataStream::Failure>{ DataStream::Failure::TooLong });
}

VESK_TEST_MAIN(tst_Chunked)
#include "tst_chunked.moc"
