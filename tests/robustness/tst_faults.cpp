// SPDX-License-Identifier: MIT
// Clients that misbehave at the TCP level, and a server that goes away under live connections.
#include "robustness.h"

#include <vesk/DataStream.h>

#include <QBuffer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <memory>
#include <vector>

#include <sys/socket.h>

using namespace vesk;
using namespace vesk::test;

class tst_Faults : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void resetMidTransfer_data();
    void resetMidTransfer();
    void disconnectBeforeHeadComplete_data();
    void disconnectBeforeHeadComplete();
    void serverDestroyedUnderLiveConnections_data();
    void serverDestroyedUnderLiveConnections();
    void halfCloseAfterRequest_data();
    void halfCloseAfterRequest();
};

void tst_Faults::initTestCase()
{
    LibraryNoticeFilter::install();
}

void tst_Faults::resetMidTransfer_data()
{
    QTest::addColumn<bool>("upload");
    QTest::newRow("upload") << true;
    QTest::newRow("download") << false;
}

// Proves: a client that resets its connection (SO_LINGER 0) while a body streams in either
// direction ends the request and its stream without signalDone, the device of the stream is
// never touched again, the socket is released, and the server goes on answering. Fifty times in
// a row, so that a dangling pointer or a timer of a dead stream would show.
void tst_Faults::resetMidTransfer()
{
    QFETCH(bool, upload);
    constexpr int rounds = 50;
    constexpr qint64 bodySize = 8 * MiB;
    const QByteArray source(bodySize, 'd');

    struct Round
    {
        QByteArray sink;
        QBuffer device;
        QPointer<HttpRequest> request;
        QPointer<DataStream> stream;
        qint64 sinkAtEnd = -1;
        qint64 posAtEnd = -1;
    };
    std::vector<std::unique_ptr<Round>> done;
    int signalsDone = 0;
    Round* current = nullptr;

    QuietServer server([&](HttpRequest* request) {
        if (request->url().path() == QLatin1String("/ok")) {
            answerOk(request);
            return;
        }
        Round* round = current;
        round->request = request;
        if (upload) {
            round->stream = request->createDataStreamFromClient(&round->device,
                                                                request->contentLength(), 16 * KiB);
        } else {
            round->stream = request->createDataStreamToClient(
                    200, QStringLiteral("application/octet-stream"), &round->device, bodySize,
                    64 * KiB);
        }
        connect(round->stream, &DataStream::signalDone, &server, [&]() { ++signalsDone; });
        // What the device holds when the request goes must be all it ever gets.
        connect(request, &QObject::destroyed, &server, [round]() {
            round->sinkAtEnd = round->sink.size();
            round->posAtEnd = round->device.pos();
        });
    });

    for (int i = 0; i < rounds; ++i) {
        done.push_back(std::make_unique<Round>());
        current = done.back().get();
        if (upload) {
            current->device.setBuffer(&current->sink);
            QVERIFY(current->device.open(QIODevice::WriteOnly));
        } else {
            current->device.setData(source);
            QVERIFY(current->device.open(QIODevice::ReadOnly));
        }
        QTcpSocket client;
        QVERIFY(connectClient(client, server.port()));
        if (upload) {
            client.write("POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                         + QByteArray::number(bodySize) + "\r\n\r\n");
            client.write(QByteArray(256 * KiB, 'u'));
            QVERIFY(waitUntil([&]() { return current->sink.size() >= 64 * KiB; }));
        } else {
            client.write("GET /down HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            QVERIFY(waitUntil([&]() { return client.bytesAvailable() >= 256 * KiB; }));
        }
        QVERIFY(current->stream);
        QVERIFY(setLingerZero(client.socketDescriptor()));
        client.abort();
        QVERIFY(waitUntil([&]() { return current->request.isNull(); }));
        QVERIFY(current->stream.isNull());
        QVERIFY(current->sinkAtEnd >= 0);
    }
    QTest::qWait(50);
    QCOMPARE(signalsDone, 0);
    for (const auto& round : done) {
        QCOMPARE(round->sink.size(), round->sinkAtEnd);
        QCOMPARE(round->device.pos(), round->posAtEnd);
        if (upload)
            QVERIFY(round->sink.size() < bodySize);
        else
            QVERIFY(round->device.pos() < bodySize);
    }
    QTRY_COMPARE(server.liveSockets(), 0);
    QCOMPARE(server.liveRequests(), 0);
    QVERIFY(answeredOk(fetch(server.port(), okRequest)));
}

void tst_Faults::disconnectBeforeHeadComplete_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<bool>("reset");
    const QList<QPair<const char*, QByteArray>> heads = {
        { "nothing", QByteArray() },
        { "method cut", "GE" },
        { "target cut", "GET /index.ht" },
        { "request line", "GET /index.html HTTP/1.1\r\n" },
        { "header name cut", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nCont" },
        { "header value cut", "POST / HTTP/1.1\r\nContent-Length: 12" },
        { "blank line missing", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n" },
        { "upgrade head cut", "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" },
    };
    for (const auto& [tag, bytes] : heads) {
        QTest::addRow("%s, close", tag) << bytes << false;
        QTest::addRow("%s, reset", tag) << bytes << true;
    }
}

// Proves: a client that goes away (closing or resetting) before its request head is complete
// is never handed to the application, its request and socket are released, and the next
// client is served.
void tst_Faults::disconnectBeforeHeadComplete()
{
    QFETCH(QByteArray, sent);
    QFETCH(bool, reset);
    QuietServer server(&answerOk);
    QWebSocketServer ws(QStringLiteral("ws"), QWebSocketServer::NonSecureMode);
    server.wsServer = &ws;
    QSignalSpy wsConnections(&ws, &QWebSocketServer::newConnection);

    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    QTRY_COMPARE(server.liveRequests(), 1);
    if (!sent.isEmpty()) {
        client.write(sent);
        QTRY_COMPARE(client.bytesToWrite(), 0);
        // Lets the server read what was sent before the client goes.
        QTest::qWait(20);
    }
    if (reset)
        QVERIFY(setLingerZero(client.socketDescriptor()));
    client.abort();

    QTRY_COMPARE(server.liveRequests(), 0);
    QTRY_COMPARE(server.liveSockets(), 0);
    QCOMPARE(server.requests.size(), 0);
    QCOMPARE(wsConnections.size(), 0);
    QVERIFY(answeredOk(fetch(server.port(), okRequest)));
    QCOMPARE(server.requests.size(), 1);
}

void tst_Faults::serverDestroyedUnderLiveConnections_data()
{
    QTest::addColumn<QStringList>("states");
    const QStringList all = { "receiving", "ready", "closing", "upload", "download", "upgraded" };
    for (const QString& state : all)
        QTest::newRow(qPrintable(state)) << QStringList{ state };
    QTest::newRow("all at once") << all;
}

// Proves: destroying the server while its connections are in any state (head still arriving,
// handed over and unanswered, answer still queued, body streaming in, body streaming out, a
// WebSocket on the same port) frees everything without a use after free (the sanitizer build
// runs this too), never touches the application's devices afterwards, and closes every
// connection so that each client sees the end.
void tst_Faults::serverDestroyedUnderLiveConnections()
{
    QFETCH(QStringList, states);
    QByteArray sink;
    QBuffer uploadTarget(&sink);
    QVERIFY(uploadTarget.open(QIODevice::WriteOnly));
    QBuffer downloadSource;
    downloadSource.setData(QByteArray(16 * MiB, 's'));
    QVERIFY(downloadSource.open(QIODevice::ReadOnly));

    auto* server = new QuietServer([&](HttpRequest* request) {
        const QString path = request->url().path();
        if (path == QLatin1String("/upload")) {
            request->createDataStreamFromClient(&uploadTarget, request->contentLength(), 16 * KiB);
        } else if (path == QLatin1String("/download")) {
            request->createDataStreamToClient(200, QStringLiteral("application/octet-stream"),
                                              &downloadSource, downloadSource.size(), 64 * KiB);
        } else if (path == QLatin1String("/closing")) {
            // More than the socket buffers take: the rest waits in the socket after the end.
            request->write(200, QByteArray(16 * MiB, 'c'), QStringLiteral("text/plain"));
            request->deleteLater();
        }
    });
    // A child of the application's server, as an application would have it.
    server->wsServer = new EchoWebSocketServer(server);

    std::vector<std::unique_ptr<QTcpSocket>> clients;
    auto open = [&](const QByteArray& bytes) {
        clients.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket* client = clients.back().get();
        if (!connectClient(*client, server->port()))
            return false;
        client->write(bytes);
        return true;
    };
    QWebSocket wsClient;
    for (const QString& state : states) {
        if (state == QLatin1String("receiving")) {
            QVERIFY(open("GET /receiving HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Cut: "));
        } else if (state == QLatin1String("ready")) {
            const qsizetype before = server->requests.size();
            QVERIFY(open("GET /ready HTTP/1.1\r\n\r\n"));
            QTRY_COMPARE(server->requests.size(), before + 1);
        } else if (state == QLatin1String("closing")) {
            QVERIFY(open("GET /closing HTTP/1.1\r\n\r\n"));
            const auto closing = [server]() {
                const QList<QTcpSocket*> sockets = server->tcpServer()->findChildren<QTcpSocket*>();
                return std::any_of(sockets.cbegin(), sockets.cend(), [](QTcpSocket* socket) {
                    return socket->state() == QAbstractSocket::ClosingState;
                });
            };
            QTRY_VERIFY(closing());
        } else if (state == QLatin1String("upload")) {
            QVERIFY(open("POST /upload HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n"
                         + QByteArray(512 * KiB, 'u')));
            QTRY_VERIFY(sink.size() >= 64 * KiB);
        } else if (state == QLatin1String("download")) {
            QVERIFY(open("GET /download HTTP/1.1\r\n\r\n"));
            QTcpSocket* client = clients.back().get();
            QTRY_VERIFY(client->bytesAvailable() >= 256 * KiB);
        } else if (state == QLatin1String("upgraded")) {
            QSignalSpy echoed(&wsClient, &QWebSocket::textMessageReceived);
            wsClient.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(server->port())));
            QTRY_COMPARE(wsClient.state(), QAbstractSocket::ConnectedState);
            wsClient.sendTextMessage(QStringLiteral("ping"));
            QTRY_COMPARE(echoed.size(), 1);
        }
    }
    QTest::qWait(20);

    QSignalSpy destroyed(server, &QObject::destroyed);
    delete server;
    QCOMPARE(destroyed.size(), 1);
    const qint64 sinkAtEnd = sink.size();
    const qint64 posAtEnd = downloadSource.pos();

    for (const auto& client : clients)
        QTRY_COMPARE(client->state(), QAbstractSocket::UnconnectedState);
    if (states.contains(QLatin1String("upgraded")))
        QTRY_COMPARE(wsClient.state(), QAbstractSocket::UnconnectedState);
    // Timers or notifications that outlived the server would run now.
    QTest::qWait(50);
    QCOMPARE(sink.size(), sinkAtEnd);
    QCOMPARE(downloadSource.pos(), posAtEnd);
}

void tst_Faults::halfCloseAfterRequest_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("answered at once")
            << "at once"
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n"
                          "Content-Type: text/plain\r\n\r\nok");
    QTest::newRow("answered later") << "later" << QByteArray();
    QTest::newRow("not answered") << "never" << QByteArray();
}

// Proves: a client that shuts down its sending side (SHUT_WR) right after a complete request
// harms nothing, and pins down what it gets. The end of the client's data counts as a
// disconnect: a response written while the request is handed over still goes out, while the
// request itself is gone by the next turn of the event loop, so a later answer never comes.
void tst_Faults::halfCloseAfterRequest()
{
    QFETCH(QString, answer);
    QFETCH(QByteArray, expected);
    QPointer<HttpRequest> seen;
    QuietServer server([&](HttpRequest* request) {
        if (request->url().path() == QLatin1String("/ok")) {
            answerOk(request);
            return;
        }
        seen = request;
        if (answer == QLatin1String("at once")) {
            request->write(200, QByteArrayLiteral("ok"), QStringLiteral("text/plain"));
            request->deleteLater();
        } else if (answer == QLatin1String("later")) {
            QTimer::singleShot(100, request, [request]() {
                request->write(200, QByteArrayLiteral("ok"), QStringLiteral("text/plain"));
                request->deleteLater();
            });
        }
    });
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write("GET /half HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QVERIFY(client.waitForBytesWritten(5000));
    QCOMPARE(::shutdown(int(client.socketDescriptor()), SHUT_WR), 0);

    const QByteArray received = readUntilClosed(client);
    QCOMPARE(server.requests.size(), 1);
    QCOMPARE(received, expected);
    QTRY_VERIFY(seen.isNull());
    QTRY_COMPARE(server.liveSockets(), 0);
    QVERIFY(answeredOk(fetch(server.port(), okRequest)));
}

VESK_TEST_MAIN(tst_Faults)
#include "tst_faults.moc"
