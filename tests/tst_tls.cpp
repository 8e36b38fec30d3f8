// SPDX-License-Identifier: MIT
// HTTPS and wss on the server's port: ServerSettings::tls.
#include <vesk/AbstractServer.h>

#include "testsupport.h"

#include <vesk/DataStream.h>
#include <vesk/HttpRequest.h>

#include <QBuffer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>

using namespace vesk;
using namespace vesk::test;

namespace {

/** A self-signed certificate for 127.0.0.1, made with openssl for this run. */
struct Certificate
{
    // Lets openssl write key and certificate into the temporary directory, then loads both. It
    // returns false if openssl is absent, fails or takes over 30 seconds, or if a file cannot be
    // read or parsed. It has to succeed before settings() or trusting() is used, since they hand
    // out the members filled here.
    bool make()
    {
        const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
        if (openssl.isEmpty() || !dir.isValid())
            return false;
        QProcess process;
        process.start(openssl,
                      { QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                        QStringLiteral("rsa:2048"), QStringLiteral("-nodes"),
                        QStringLiteral("-keyout"), keyFile(), QStringLiteral("-out"), certFile(),
                        QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-subj"),
                        QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                        QStringLiteral("subjectAltName=IP:127.0.0.1") });
        if (!process.waitForFinished(30000) || process.exitCode() != 0)
            return false;
        QFile cert(certFile());
        QFile key(keyFile());
        if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly))
            return false;
        // Malformed PEM gives null objects rather than an error, which is why the return value
        // tests both.
        certificate = QSslCertificate(cert.readAll(), QSsl::Pem);
        privateKey = QSslKey(key.readAll(), QSsl::Rsa, QSsl::Pem);
        return !certificate.isNull() && !privateKey.isNull();
    }
    QString certFile() const { return dir.filePath(QStringLiteral("cert.pem")); }
    QString keyFile() const { return dir.filePath(QStringLiteral("key.pem")); }

    // Returns a fresh copy with just TLS filled in; tests change further fields on it before they
    // pass it to setSettings().
    ServerSettings settings() const
    {
        ServerSettings s;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(certificate);
        tls.setPrivateKey(privateKey);
        s.tls = tls;
        return s;
    }
    // A self-signed certificate is its own issuer, so it serves as the CA. It replaces the
    // system's CA list in this configuration instead of joining it.
    QSslConfiguration trusting() const
    {
        QSslConfiguration c = QSslConfiguration::defaultConfiguration();
        c.setCaCertificates({ certificate });
        return c;
    }

    // Removes the key and certificate files when destroyed. curl and the Python scripts read the
    // certificate from here by path, so it must last as long as the tests do.
    QTemporaryDir dir;
    QSslCertificate certificate;
    QSslKey privateKey;
};

/**
 * Connects @a client to @a port with TLS, running the event loop: the server runs in it too.
 * Returns as soon as the handshake succeeds or the client gives up on it.
 */
bool encrypt(QSslSocket& client, quint16 port)
{
    // Both spies exist before the connection starts, so neither outcome can be missed.
    QSignalSpy encrypted(&client, &QSslSocket::encrypted);
    QSignalSpy failed(&client, &QAbstractSocket::errorOccurred);
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    // A rejected certificate raises errorOccurred, which ends the wait early with false instead of
    // using up the 10 seconds.
    return QTest::qWaitFor([&]() { return !encrypted.isEmpty() || !failed.isEmpty(); }, 10000)
            && !encrypted.isEmpty();
}

void echoPath(HttpRequest* req)
{
    req->write(200, req->url().path().toUtf8(), QStringLiteral("text/plain"));
    req->deleteLater();
}

// Destroys the request while the server is still inside the call that delivered it, whereas
// echoPath leaves that to the event loop. servesCurl runs both ways.
void echoPathDeletingAtOnce(HttpRequest* req)
{
    req->write(200, req->url().path().toUtf8(), QStringLiteral("text/plain"));
    delete req;
}

/**
 * Relays one client's connection to a server over a connection of its own, which it keeps open
 * when the client leaves: whatever ends that connection is the server's doing.
 */
class HoldingRelay : public QObject
{
public:
    // Connects to the server at once, before any client arrives, so the server already counts one
    // connection. The result of connectClient is not kept; the caller checks upstream's state.
    explicit HoldingRelay(quint16 serverPort)
    {
        listener.listen(QHostAddress::LocalHost, 0);
        connectClient(upstream, serverPort);
        connect(&listener, &QTcpServer::newConnection, this, [this]() {
            QTcpSocket* client = listener.nextPendingConnection();
            // Only data is relayed. The client's disconnected signal is deliberately not connected
            // to anything, so upstream stays open when the client leaves. The relay suits one
            // client: with a second, both would read from the same upstream.
            connect(client, &QTcpSocket::readyRead, &upstream,
                    [this, client]() { upstream.write(client->readAll()); });
            connect(&upstream, &QTcpSocket::readyRead, client,
                    [this, client]() { client->write(upstream.readAll()); });
        });
    }

    quint16 port() const { return listener.serverPort(); }

    QTcpServer listener;
    QTcpSocket upstream;
};

} // namespace

class tst_Tls : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void servesHttps();
    void servesCurl_data();
    void servesCurl();
    void streamsBothWaysBounded();
    void deliversWholeDownload_data();
    void deliversWholeDownload();
    void stallTimeoutCountsEncryptedBytes_data();
    void stallTimeoutCountsEncryptedBytes();
    void upgradesToWss();
    void upgradesPythonClientToWss();
    void deliversLargeEarlyAnswer();
    void endsFailedHandshakes_data();
    void endsFailedHandshakes();
    void timesOutStalledHandshake();
    void handshakesClientHelloInSingleBytes();
    void releasesClientResetMidRecord();
    void refusesRenegotiation();
    void releasesRenegotiatingClientThatStays();

private:
    // Filled by initTestCase and only read afterwards.
    Certificate mCert;
};

// QtTest calls this before the other slots and runs none of them if it fails or skips, so the
// tests can rely on mCert being loaded.
void tst_Tls::initTestCase()
{
    VESK_REQUIRE_TOOL(QSslSocket::supportsSsl(), "no TLS backend");
    VESK_REQUIRE_TOOL(mCert.make(), "openssl cannot make a test certificate");
}

void tst_Tls::servesHttps()
{
    bool overTls = false;
    TestServer server([&overTls](HttpRequest* req) {
        // Relies on the request's parent being the TestServer. Finding a QSslSocket below its TCP
        // server while the request is handled shows that the connection itself runs over TLS.
        auto* owner = static_cast<TestServer*>(req->parent());
        overTls = owner->tcpServer()->findChild<QSslSocket*>() != nullptr;
        echoPath(req);
    });
    server.setSettings(mCert.settings());
    QSslSocket client;
    client.setSslConfiguration(mCert.trusting());
    QVERIFY(encrypt(client, server.port()));
    client.write("GET /secret HTTP/1.1\r\n\r\n");
    QByteArray answer;
    // The macro evaluates its expression repeatedly, so each try appends what has arrived since. A
    // further evaluation with nothing to read leaves the answer unchanged.
    QTRY_VERIFY((answer += client.readAll()).endsWith("/secret"));
    QVERIFY(answer.startsWith("HTTP/1.1 200 OK\r\n"));
    QVERIFY(overTls);
}

void tst_Tls::servesCurl_data()
{
    QTest::addColumn<bool>("deleteAtOnce");
    QTest::newRow("request deleted later") << false;
    QTest::newRow("request deleted in the handler") << true;
}

// Two requests on one kept connection.
void tst_Tls::servesCurl()
{
    QFETCH(bool, deleteAtOnce);
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    VESK_REQUIRE_TOOL(!curl.isEmpty(), "curl is not installed");
    TestServer server(deleteAtOnce ? echoPathDeletingAtOnce : echoPath, TestServer::Log::Warnings);
    ServerSettings settings = mCert.settings();
    // Needed for curl to fetch the second URL over the connection of the first.
    settings.keepAlive = true;
    server.setSettings(settings);
    const QString base = QStringLiteral("https://127.0.0.1:%1").arg(server.port());
    QProcess process;
    // With -sS curl hides its progress but still prints errors, which then show up in the
    // comparison below. Its own limit of 10 seconds ends before the 12 seconds waited for it.
    process.start(curl,
                  { QStringLiteral("-sS"), QStringLiteral("-m"), QStringLiteral("10"),
                    QStringLiteral("--cacert"), mCert.certFile(), base + QStringLiteral("/a"),
                    base + QStringLiteral("/b") });
    // Polls the state while events are processed. A blocking waitForFinished() would stop the
    // server, which runs in this same thread, and curl would get no answer.
    QTRY_COMPARE_WITH_TIMEOUT(process.state(), QProcess::NotRunning, 12000);
    QCOMPARE(process.readAllStandardOutput() + process.readAllStandardError(), QByteArray("/a/b"));
}

// What waits to be encrypted and what waits to be sent both count against the stream's queue.
void tst_Tls::streamsBothWaysBounded()
{
    const QByteArray big(32 * 1024 * 1024, 'x');
    // Source and sink are declared before the server and therefore destroyed after it, so its
    // streams do not outlive the devices they use.
    QBuffer source;
    source.setData(big);
    source.open(QIODevice::ReadOnly);
    QByteArray uploaded;
    QBuffer sink(&uploaded);
    sink.open(QIODevice::WriteOnly);
    constexpr qint64 chunk = 256 * 1024;
    TestServer server([&](HttpRequest* req) {
        if (req->method() == HTTP_PUT) {
            DataStream* s = req->createDataStreamFromClient(&sink, req->contentLength(), chunk);
            connect(s, &DataStream::signalDone, req, [req]() { echoPath(req); });
            return;
        }
        DataStream* s = req->createDataStreamToClient(200, QStringLiteral("x/y"), &source,
                                                      big.size(), chunk);
        connect(s, &DataStream::signalDone, req, &QObject::deleteLater);
    });
    server.setSettings(mCert.settings());
    QSslSocket client;
    client.setSslConfiguration(mCert.trusting());
    // Without a limit the client's socket would take in everything by itself. With it, unread data
    // backs up through the connection into the server's queue, which is what gets measured.
    client.setReadBufferSize(64 * 1024);
    QVERIFY(encrypt(client, server.port()));
    client.write("GET /big HTTP/1.1\r\n\r\n");
    qint64 worst = 0;
    qint64 received = 0;
    QElapsedTimer timer;
    timer.start();
    // Reads at most 64 KiB every 2 ms or so for 1.5 seconds and samples the server's queue each
    // round, keeping the highest value.
    while (timer.elapsed() < 1500) {
        received += client.read(64 * 1024).size();
        if (auto* tls = server.tcpServer()->findChild<QSslSocket*>())
            worst = qMax(worst, tls->bytesToWrite() + tls->encryptedBytesToWrite());
        QTest::qWait(2);
    }
    QVERIFY(received > 0);
    // Three chunks are 786432 bytes, against 33554432 in the source. A stream that queued without
    // waiting for the socket would go far beyond that.
    QVERIFY2(worst <= 3 * chunk, qPrintable(QString::number(worst)));

    QSslSocket uploader;
    uploader.setSslConfiguration(mCert.trusting());
    QVERIFY(encrypt(uploader, server.port()));
    // The client gets the head and all 32 MiB in one write, on a second connection while the first
    // is still open.
    uploader.write("PUT /up HTTP/1.1\r\nContent-Length: " + QByteArray::number(big.size())
                   + "\r\n\r\n" + big);
    QByteArray answer;
    QTRY_VERIFY_WITH_TIMEOUT((answer += uploader.readAll()).endsWith("/up"), 20000);
    QCOMPARE(uploaded.size(), big.size());
}

void tst_Tls::deliversWholeDownload_data()
{
    QTest::addColumn<bool>("paced");
    QTest::newRow("stepped") << false;
    QTest::newRow("paced") << true;
}

// The stream waits while a chunk is still to be encrypted or sent; the socket's report that the
// encrypted bytes left must wake it, or a download stalls after its first chunks.
void tst_Tls::deliversWholeDownload()
{
    QFETCH(bool, paced);
    QByteArray big(8 * 1024 * 1024, Qt::Uninitialized);
    // Neighbouring bytes differ: the first are 0, 247 (7919 >> 5) and 238 (15838 >> 5 is 494, cut
    // to one byte). Bytes lost or doubled on the way shift the rest and break the comparison.
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char((i * 7919) >> 5);
    QBuffer source;
    source.setData(big);
    source.open(QIODevice::ReadOnly);
    TestServer server([&](HttpRequest* req) {
        DataStream* s = req->createDataStreamToClient(200, QStringLiteral("x/y"), &source,
                                                      big.size(), 1024 * 1024);
        connect(s, &DataStream::signalDone, req, &QObject::deleteLater);
    });
    ServerSettings settings = mCert.settings();
    // Both ways of driving a stream wait for the socket, so each gets a row.
    settings.pacedStreams = paced;
    server.setSettings(settings);
    QSslSocket client;
    client.setSslConfiguration(mCert.trusting());
    QVERIFY(encrypt(client, server.port()));
    // A small read buffer fills the connection, so that encrypted bytes wait in the server.
    client.setReadBufferSize(64 * 1024);
    client.write("GET /big HTTP/1.1\r\n\r\n");
    QByteArray answer;
    QElapsedTimer timer;
    timer.start();
    // The time limit turns a stalled stream into a failed comparison instead of a test that hangs.
    while (answer.size() < big.size() && timer.elapsed() < 20000) {
        answer += client.readAll();
        QTest::qWait(1);
    }
    // The response head comes before the body, hence endsWith rather than equality.
    QVERIFY(answer.endsWith(big));
}

void tst_Tls::stallTimeoutCountsEncryptedBytes_data()
{
    QTest::addColumn<bool>("reads");
    QTest::newRow("client never reads") << false;
    QTest::newRow("client reads slowly") << true;
}

// Over TLS the response waits as encrypted bytes once its plaintext is encrypted: those are
// what a client that does not read leaves unread, and their leaving is what progress means.
void tst_Tls::stallTimeoutCountsEncryptedBytes()
{
    QFETCH(bool, reads);
    const QByteArray big(16 * 1024 * 1024, 's');
    QBuffer source;
    source.setData(big);
    source.open(QIODevice::ReadOnly);
    TestServer server([&](HttpRequest* req) {
        // The chunk is large on purpose: at the slow client's pace, one chunk needs longer than
        // the stall timeout.
        DataStream* s = req->createDataStreamToClient(200, QStringLiteral("x/y"), &source,
                                                      big.size(), 4 * 1024 * 1024);
        connect(s, &DataStream::signalDone, req, &QObject::deleteLater);
    });
    ServerSettings settings = mCert.settings();
    settings.stallTimeoutMsec = 800;
    server.setSettings(settings);
    QSslSocket client;
    client.setSslConfiguration(mCert.trusting());
    client.setReadBufferSize(32 * 1024);
    QVERIFY(encrypt(client, server.port()));
    client.write("GET /big HTTP/1.1\r\n\r\n");
    // Nothing is read after the small buffer fills, so progress ends. Exactly one warning is
    // expected, and the request must go without the test closing the client.
    if (!reads) {
        QTRY_COMPARE_WITH_TIMEOUT(server.logged(QStringLiteral("WARNING stalled")).size(), 1, 5000);
        QTRY_COMPARE(server.liveRequests(), 0);
        return;
    }
    qint64 received = 0;
    QElapsedTimer timer;
    timer.start();
    // About 3 MB/s: a 4 MiB chunk takes longer than the timeout to leave.
    while (received < big.size() && timer.elapsed() < 30000) {
        // One read of 32 KiB per 10 ms or more means 128 reads, at least 1.28 seconds, for a 4 MiB
        // chunk. That exceeds the 800 ms timeout, so a timer that counted only finished chunks
        // would end this healthy download.
        QTest::qWait(10);
        received += client.read(32 * 1024).size();
        // Once the connection has closed no more will come; what is still buffered is collected
        // after the loop.
        if (client.state() != QAbstractSocket::ConnectedState)
            break;
    }
    received += client.readAll().size();
    QVERIFY(server.logged(QStringLiteral("WARNING stalled")).isEmpty());
    // The count includes the response head, so a complete body takes it above the size of the
    // source.
    QVERIFY(received > big.size());
}

void tst_Tls::upgradesToWss()
{
    // Declared before the server, which holds a plain pointer to it, and so destroyed after it.
    EchoWebSocketServer ws;
    TestServer server;
    server.wsServer = &ws;
    server.setSettings(mCert.settings());
    QWebSocket client;
    client.setSslConfiguration(mCert.trusting());
    // The spies are set up before open(), and their wait() runs the event loop in which the server
    // answers.
    QSignalSpy connected(&client, &QWebSocket::connected);
    QSignalSpy received(&client, &QWebSocket::textMessageReceived);
    client.open(QUrl(QStringLiteral("wss://127.0.0.1:%1/ws").arg(server.port())));
    QVERIFY(connected.wait());
    client.sendTextMessage(QStringLiteral("ping over tls"));
    QVERIFY(received.wait());
    QCOMPARE(received.first().first().toString(), QStringLiteral("ping over tls"));
}

// Another TLS stack than Qt's own: Python's ssl module, speaking WebSocket by hand.
void tst_Tls::upgradesPythonClientToWss()
{
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    VESK_REQUIRE_TOOL(!python.isEmpty(), "python3 not installed");
    EchoWebSocketServer ws;
    TestServer server;
    server.wsServer = &ws;
    server.setSettings(mCert.settings());
    // Takes the certificate path and the port as arguments. The head is read byte by byte so that
    // no part of the first frame is swallowed with it. A client must mask its frames: for the 9
    // bytes of "hello wss" the second header byte is 0x80 | 9 = 0x89, and the payload is XORed
    // with the 4 mask bytes in turn. The echo comes back unmasked, its length in the low 7 bits.
    const QString script = QStringLiteral(
            "import base64, os, socket, ssl, sys\n"
            "ctx = ssl.create_default_context(cafile=sys.argv[1])\n"
            "s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[2]))),\n"
            "                    server_hostname='127.0.0.1')\n"
            "key = base64.b64encode(os.urandom(16)).decode()\n"
            "s.sendall(('GET /ws HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nUpgrade: websocket\\r\\n'\n"
            "           'Connection: Upgrade\\r\\nSec-WebSocket-Key: ' + key +\n"
            "           '\\r\\nSec-WebSocket-Version: 13\\r\\n\\r\\n').encode())\n"
            "head = b''\n"
            "while b'\\r\\n\\r\\n' not in head:\n"
            "    head += s.recv(1)\n"
            "text = b'hello wss'\n"
            "mask = os.urandom(4)\n"
            "s.sendall(bytes([0x81, 0x80 | len(text)]) + mask +\n"
            "          bytes(b ^ mask[i % 4] for i, b in enumerate(text)))\n"
            "frame = s.recv(2)\n"
            "payload = s.recv(frame[1] & 0x7f)\n"
            "print(head.split(b'\\r\\n')[0].decode(), payload.decode(), end='')\n");
    QProcess process;
    process.start(
            python,
            { QStringLiteral("-c"), script, mCert.certFile(), QString::number(server.port()) });
    // The script needs the server to answer meanwhile, so the wait has to keep processing events.
    QTRY_COMPARE_WITH_TIMEOUT(process.state(), QProcess::NotRunning, 10000);
    QCOMPARE(process.readAllStandardOutput() + process.readAllStandardError(),
             QByteArray("HTTP/1.1 101 Switching Protocols hello wss"));
}

// A large answer written while the client still sends goes out whole before the connection shuts:
// over TLS, bytes wait encrypted apart from the plain ones.
void tst_Tls::deliversLargeEarlyAnswer()
{
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    VESK_REQUIRE_TOOL(!python.isEmpty(), "python3 not installed");
    TestServer server(
            [](HttpRequest* req) {
                // Answers without reading the 8 MiB body the client has announced, so the response
                // and the upload cross on the connection.
                req->write(413, QByteArray(12 * 1024 * 1024, 'a'), QStringLiteral("text/plain"));
                req->deleteLater();
            },
            TestServer::Log::Warnings);
    server.setSettings(mCert.settings());
    // A send error is ignored, as the server may shut the connection while the upload runs; what
    // counts is what can still be read. The script reads until the end of the connection, then
    // prints the status line and the number of bytes after the head.
    const QString script = QStringLiteral(
            "import socket, ssl, sys, threading\n"
            "ctx = ssl.create_default_context(cafile=sys.argv[1])\n"
            "s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[2]))),\n"
            "                    server_hostname='127.0.0.1')\n"
            "s.sendall(b'PUT /up HTTP/1.1\\r\\nContent-Length: 8388608\\r\\n\\r\\n')\n"
            "try:\n"
            "    s.sendall(b'x' * 8388608)\n"
            "except OSError:\n"
            "    pass\n"
            "data = b''\n"
            "try:\n"
            "    while True:\n"
            "        c = s.recv(65536)\n"
            "        if not c:\n"
            "            break\n"
            "        data += c\n"
            "except (OSError, ssl.SSLError):\n"
            "    pass\n"
            "print(data.split(b'\\r\\n')[0].decode(), len(data.split(b'\\r\\n\\r\\n', 1)[-1]), "
            "end='')\n");
    QProcess process;
    process.start(
            python,
            { QStringLiteral("-c"), script, mCert.certFile(), QString::number(server.port()) });
    QTRY_COMPARE_WITH_TIMEOUT(process.state(), QProcess::NotRunning, 20000);
    // 12582912 is 12 * 1024 * 1024, the whole body: a connection shut before the encrypted bytes
    // had left would give a smaller number.
    QCOMPARE(process.readAllStandardOutput() + process.readAllStandardError(),
             QByteArray("HTTP/1.1 413 OK 12582912"));
}

void tst_Tls::endsFailedHandshakes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("plain http") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    QTest::newRow("garbage") << QByteArray(600, '\x16');
    // Empty bytes are the sign for the test to use a TLS client that lacks the certificate,
    // instead of sending raw data.
    QTest::newRow("untrusting client") << QByteArray();
    // Records of the right type and version, with nothing a handshake can use.
    QByteArray flood;
    // 64 rounds of 4 + 16384 bytes, 1048832 bytes in all, none of which completes a handshake.
    for (int i = 0; i < 64; ++i)
        flood += QByteArray::fromHex("16030140") + QByteArray(0x4000, char(i));
    QTest::newRow("record flood before the handshake") << flood;
}

// Logged once, the connection released, and the server goes on serving.
void tst_Tls::endsFailedHandshakes()
{
    QFETCH(QByteArray, bytes);
    TestServer server(echoPath);
    server.setSettings(mCert.settings());
    if (bytes.isEmpty()) {
        // A client that does not trust the certificate gives up during the handshake.
        QSslSocket untrusting;
        // The socket keeps the default configuration, which does not know the self-signed
        // certificate.
        QVERIFY(!encrypt(untrusting, server.port()));
    } else {
        QTcpSocket plain;
        QVERIFY(connectClient(plain, server.port()));
        plain.write(bytes);
        // The test does not close this socket itself, so the state checked next shows that the
        // server ended the connection.
        readUntilClosed(plain);
        QCOMPARE(plain.state(), QAbstractSocket::UnconnectedState);
    }
    QTRY_COMPARE(server.logged(QStringLiteral("WARNING tls handshake failed")).size(), 1);
    QTRY_COMPARE(server.liveRequests(), 0);
    // A good client after the failed one shows that the server still accepts. The count is
    // compared again at the end because this handshake must add no warning.
    QSslSocket good;
    good.setSslConfiguration(mCert.trusting());
    QVERIFY(encrypt(good, server.port()));
    good.write("GET /after HTTP/1.1\r\n\r\n");
    QByteArray answer;
    QTRY_VERIFY((answer += good.readAll()).endsWith("/after"));
    QCOMPARE(server.logged(QStringLiteral("WARNING tls handshake failed")).size(), 1);
}

void tst_Tls::timesOutStalledHandshake()
{
    TestServer server(echoPath);
    ServerSettings settings = mCert.settings();
    // The limit for the request head covers the handshake too: without one, no head can ever
    // arrive, and the connection would stay open.
    settings.headTimeoutMsec = 300;
    server.setSettings(settings);
    QTcpSocket stalled;
    QVERIFY(connectClient(stalled, server.port()));
    // The first bytes of a ClientHello, then nothing.
    stalled.write(QByteArray::fromHex("160301"));
    // Control has not returned to the event loop since the write, so the spy cannot come too late
    // for the disconnect.
    QSignalSpy closed(&stalled, &QTcpSocket::disconnected);
    QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, 3000);
    QTRY_COMPARE(server.liveSockets(), 0);
}

// A ClientHello that arrives one byte per packet still gets its ServerHello.
void tst_Tls::handshakesClientHelloInSingleBytes()
{
    // Capture a real ClientHello from Qt's own client.
    QTcpServer catcher;
    // A plain TCP listener that sends nothing back, so the client cannot get past its first
    // message and that is all there is to catch.
    QVERIFY(catcher.listen(QHostAddress::LocalHost, 0));
    QSslSocket helloSender;
    helloSender.setSslConfiguration(mCert.trusting());
    helloSender.connectToHostEncrypted(QStringLiteral("127.0.0.1"), catcher.serverPort());
    QTRY_VERIFY(catcher.hasPendingConnections());
    QTcpSocket* caught = catcher.nextPendingConnection();
    QByteArray hello;
    // A TLS record starts with 5 bytes, the last two giving the payload length, high byte first.
    // Bytes 2 and 0 mean 512, so 517 bytes are awaited. The size test comes first to keep at(3)
    // and at(4) in range, and the uchar casts stop a byte above 127 from turning negative.
    QTRY_VERIFY((hello += caught->readAll()).size() > 5
                && hello.size() >= 5 + ((uchar(hello.at(3)) << 8) | uchar(hello.at(4))));

    TestServer server(echoPath);
    server.setSettings(mCert.settings());
    QTcpSocket raw;
    QVERIFY(connectClient(raw, server.port()));
    for (const char byte : qAsConst(hello)) {
        raw.write(&byte, 1);
        // waitForBytesWritten() also returns false when nothing is left to write, so an empty
        // queue counts as success.
        QVERIFY(raw.waitForBytesWritten(1000) || raw.bytesToWrite() == 0);
        // Lets the server's side of the event loop run after each byte, so that it meets the
        // message in pieces.
        QTest::qWait(1);
    }
    // A handshake record back: the ServerHello.
    QByteArray answer;
    // More than 5 bytes means a record header and at least some of its content.
    QTRY_VERIFY((answer += raw.readAll()).size() > 5);
    QCOMPARE(answer.at(0), char(0x16));
    QCOMPARE(server.logged(QStringLiteral("WARNING tls handshake failed")).size(), 0);
}

void tst_Tls::releasesClientResetMidRecord()
{
    QBuffer sink;
    sink.open(QIODevice::WriteOnly);
    // The handler neither waits for the stream nor deletes the request, so it is up to the server
    // to end both when the client goes.
    TestServer server([&sink](HttpRequest* req) {
        req->createDataStreamFromClient(&sink, req->contentLength(), 64 * 1024);
    });
    server.setSettings(mCert.settings());
    QSslSocket client;
    client.setSslConfiguration(mCert.trusting());
    QVERIFY(encrypt(client, server.port()));
    // Announces 10000000 bytes but sends 200000, so the upload is certain to be unfinished when
    // the client aborts.
    client.write("PUT /up HTTP/1.1\r\nContent-Length: 10000000\r\n\r\n" + QByteArray(200000, 'u'));
    // Waits until body bytes have reached the sink; aborting earlier could hit the connection
    // before the request exists.
    QTRY_VERIFY(sink.data().size() > 0);
    // abort() drops the connection at once and discards unsent data, without the orderly goodbye
    // of a normal close.
    client.abort();
    QTRY_COMPARE(server.liveRequests(), 0);
    QTRY_COMPARE(server.liveSockets(), 0);
    QSslSocket next;
    next.setSslConfiguration(mCert.trusting());
    QVERIFY(encrypt(next, server.port()));
}

// A TLS 1.2 client that asks to renegotiate: refused, said once, the connection released.
void tst_Tls::refusesRenegotiation()
{
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    VESK_REQUIRE_TOOL(!openssl.isEmpty(), "openssl not installed");
    TestServer server(echoPath);
    server.setSettings(mCert.settings());
    QProcess client;
    // TLS 1.3 has no renegotiation, so the client is held to 1.2.
    client.start(openssl,
                 { QStringLiteral("s_client"), QStringLiteral("-tls1_2"),
                   QStringLiteral("-connect"), QStringLiteral("127.0.0.1:%1").arg(server.port()) });
    QVERIFY(client.waitForStarted());
    QTRY_VERIFY(server.liveSockets() > 0);
    QByteArray output;
    // s_client prints its session summary after the handshake. Sending the command before that
    // would not test a renegotiation.
    QTRY_VERIFY((output += client.readAllStandardOutput()).contains("SSL-Session"));
    // s_client's command to renegotiate; its standard input stays open.
    client.write("R\n");
    QTRY_COMPARE(server.liveSockets(), 0);
    QTRY_COMPARE(server.liveRequests(), 0);
    // A refusal after the handshake is logged as a failed connection, a different text from that
    // of a failed handshake.
    QCOMPARE(server.logged(QStringLiteral("WARNING tls connection failed")).size(), 1);
    // s_client may still be running, and a QProcess should not be destroyed with its process
    // alive.
    client.kill();
    client.waitForFinished(5000);
    QSslSocket next;
    next.setSslConfiguration(mCert.trusting());
    QVERIFY(encrypt(next, server.port()));
    next.write("GET /after HTTP/1.1\r\n\r\n");
    QByteArray answer;
    QTRY_VERIFY((answer += next.readAll()).endsWith("/after"));
}

// The same refusal with a client that keeps its connection open: the server ends it itself.
void tst_Tls::releasesRenegotiatingClientThatStays()
{
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty())
        QSKIP("openssl not installed");
    TestServer server(echoPath);
    server.setSettings(mCert.settings());
    HoldingRelay relay(server.port());
    // The relay connects in its constructor without reporting failure, so this is checked before
    // anything depends on it.
    QCOMPARE(relay.upstream.state(), QAbstractSocket::ConnectedState);
    // The relay does not close upstream by itself, so this signal can only come from the server's
    // end.
    QSignalSpy released(&relay.upstream, &QTcpSocket::disconnected);
    QProcess client;
    // Connects to the relay's port, not the server's: when s_client quits after the refusal, the
    // server does not see it leave.
    client.start(openssl,
                 { QStringLiteral("s_client"), QStringLiteral("-tls1_2"),
                   QStringLiteral("-connect"), QStringLiteral("127.0.0.1:%1").arg(relay.port()) });
    QVERIFY(client.waitForStarted());
    QByteArray output;
    QTRY_VERIFY((output += client.readAllStandardOutput()).contains("SSL-Session"));
    // The relay's upstream is the server's one connection, so the later 0 shows that this very
    // connection was released.
    QCOMPARE(server.connectionCount(), 1);
    client.write("R\n");
    QTRY_COMPARE(server.logged(QStringLiteral("WARNING tls connection failed")).size(), 1);
    QTRY_COMPARE(released.size(), 1);
    QTRY_COMPARE(server.liveSockets(), 0);
    QTRY_COMPARE(server.liveRequests(), 0);
    QCOMPARE(server.connectionCount(), 0);
    client.kill();
    client.waitForFinished(5000);
}

VESK_TEST_MAIN(tst_Tls)
#include "tst_tls.moc"
