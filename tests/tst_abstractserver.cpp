// SPDX-License-Identifier: MIT
#include <vesk/AbstractServer.h>

#include "testsupport.h"

#include <vesk/HttpRequest.h>

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <type_traits>

using namespace vesk;
using namespace vesk::test;

namespace {

const QByteArray handshake = "GET /ws HTTP/1.1\r\n"
                             "Host: 127.0.0.1\r\n"
                             "Upgrade: websocket\r\n"
                             "Connection: Upgrade\r\n"
                             "Cookie: session=0123456789abcdef0123456789abcdef\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\n\r\n";

/** Counts its factories and makes each a child of the server. */
class CountingServer : public AbstractServer
{
public:
    bool newHttpConnection(HttpRequest* request) override
    {
        factoriesSeen.append(request->logger()->getLoggerFactory());
        return false;
    }
    LoggerFactory* createLoggerFactory() override
    {
        created.append(new RecordingLoggerFactory(this, log));
        return created.last();
    }
    quint16 port() const { return serverPort(); }
    QList<LoggerFactory*> created;
    QList<LoggerFactory*> factoriesSeen;
    std::shared_ptr<QStringList> log = std::make_shared<QStringList>();
};

} // namespace

class tst_AbstractServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void constructsWithoutListening();
    void listenInstallsFactoryAndLogger();
    void listenTwiceRepeatsEverySteps();
    void reportsListenFailure();
    void handsCompleteRequestToApplication();
    void handsUpgradeToWebSocketServer();
    void handsUpgradeArrivingInPieces_data();
    void handsUpgradeArrivingInPieces();
    void closesUpgradeWithoutWebSocketServer();
    void destroysWithLiveRequests();
    void reportsBoundPortAndAddress();
    void listensOnHighPortWithoutCast();
    void closeStopsAcceptingOnly();
    void boundsUnreadWebSocketOutput();
    void boundsWebSocketMessagesNeverRead();
    void copiesSettingsByValue();
};

void tst_AbstractServer::constructsWithoutListening()
{
    CountingServer server;
    auto* tcp = server.findChild<QTcpServer*>(QString(), Qt::FindDirectChildrenOnly);
    QVERIFY(tcp);
    QVERIFY(!tcp->isListening());
    QCOMPARE(server.created.size(), 0);
    LoggerFactory* first = server.getLoggerFactory();
    QCOMPARE(server.created.size(), 1);
    QCOMPARE(server.getLoggerFactory(), first);
    QCOMPARE(server.created.size(), 1);
}

void tst_AbstractServer::listenInstallsFactoryAndLogger()
{
    CountingServer server;
    LoggerFactory* early = server.getLoggerFactory();
    QVERIFY(server.listen(0, QHostAddress::LocalHost));
    // listen() makes a factory of its own; the earlier one stays alive as a child.
    QCOMPARE(server.created.size(), 2);
    QCOMPARE(early->parent(), &server);
    QCOMPARE(*server.log, QStringList{ QStringLiteral("DEBUG listen") });

    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write("GET / HTTP/1.1\r\n\r\n");
    QTRY_COMPARE(server.factoriesSeen.size(), 1);
    QCOMPARE(server.factoriesSeen.first(), server.created.last());
    QCOMPARE(server.log->filter(QStringLiteral("DEBUG nextPendingConnection")).size(), 1);
    QVERIFY(server.log->contains(QStringLiteral("DEBUG signalReady")));
    // The result false changes nothing: the request lives on.
    QCOMPARE(server.findChildren<HttpRequest*>().size(), 1);
}

void tst_AbstractServer::listenTwiceRepeatsEverySteps()
{
    CountingServer server;
    QVERIFY(server.listen(0, QHostAddress::LocalHost));
    QVERIFY(!server.listen(0, QHostAddress::LocalHost));
    QCOMPARE(server.created.size(), 2);
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write("GET / HTTP/1.1\r\n\r\n");
    QTRY_COMPARE(server.factoriesSeen.size(), 1);
    // Two connections to the slot: the second run finds nothing pending.
    QCOMPARE(server.log->filter(QStringLiteral("DEBUG newConnection")).size(), 2);
    QCOMPARE(server.log->filter(QStringLiteral("DEBUG nextPendingConnection")).size(), 1);
}

void tst_AbstractServer::reportsListenFailure()
{
    QTcpServer occupier;
    QVERIFY(occupier.listen(QHostAddress::LocalHost, 0));
    CountingServer server;
    QVERIFY(!server.listen(qint16(occupier.serverPort()), QHostAddress::LocalHost));
    QCOMPARE(server.created.size(), 1);
}

void tst_AbstractServer::handsCompleteRequestToApplication()
{
    TestServer server;
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    client.write("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    QTRY_COMPARE(server.requests.size(), 1);
    HttpRequest* req = server.requests.first();
    QCOMPARE(req->parent(), &server);
    QCOMPARE(req->url().path(), QStringLiteral("/a"));
    // Its Logger's lines and the server's reach the one overridden factory.
    QVERIFY(server.log->contains(QStringLiteral("DEBUG HttpRequest c_tor")));
    QVERIFY(server.log->contains(QStringLiteral("DEBUG signalReady")));
    // The socket stays a child of the QTcpServer object.
    QCOMPARE(server.liveSockets(), 1);
}

void tst_AbstractServer::handsUpgradeToWebSocketServer()
{
    EchoWebSocketServer ws;
    TestServer server;
    server.wsServer = &ws;
    QWebSocket client;
    QSignalSpy connected(&client, &QWebSocket::connected);
    QSignalSpy received(&client, &QWebSocket::textMessageReceived);
    client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(server.port())));
    QVERIFY(connected.wait());
    client.sendTextMessage(QStringLiteral("ping"));
    QVERIFY(received.wait());
    QCOMPARE(received.first().first().toString(), QStringLiteral("ping"));
    QCOMPARE(server.requests.size(), 0);
    QVERIFY(server.log->contains(QStringLiteral("DEBUG signalUpgrade")));
    // The upgraded request ends itself; the socket belongs to the WebSocket side now.
    QTRY_COMPARE(server.findChildren<HttpRequest*>().size(), 0);
    client.sendTextMessage(QStringLiteral("again"));
    QTRY_COMPARE(received.size(), 2);
}

void tst_AbstractServer::handsUpgradeArrivingInPieces_data()
{
    QTest::addColumn<int>("padding");
    QTest::addColumn<QList<int>>("cuts");
    QTest::newRow("one read") << 0 << QList<int>{};
    QTest::newRow("request line cut") << 0 << QList<int>{ 10 };
    QTest::newRow("three reads") << 0 << QList<int>{ 20, 90 };
    QTest::newRow("blank line alone") << 0 << QList<int>{ int(handshake.size()) - 2 };
    // Over 10000 bytes: several parser chunks within one notification.
    QTest::newRow("large head, one read") << 15000 << QList<int>{};
    QTest::newRow("large head, two reads") << 15000 << QList<int>{ 12000 };
}

void tst_AbstractServer::handsUpgradeArrivingInPieces()
{
    QFETCH(int, padding);
    QFETCH(QList<int>, cuts);
    QByteArray raw = handshake;
    // In lines of 1000 bytes: the WebSocket server limits the length of one header line.
    for (int i = 0; i < padding / 1000; ++i)
        raw.insert(raw.size() - 2,
                   "X-Padding-" + QByteArray::number(i) + ": " + QByteArray(985, 'p') + "\r\n");
    EchoWebSocketServer ws;
    QSignalSpy handed(&ws, &QWebSocketServer::newConnection);
    TestServer server;
    server.wsServer = &ws;
    QTcpSocket client;
    QVERIFY(connectClient(client, server.port()));
    QVERIFY(writeInPieces(server, client, raw, cuts));
    QTRY_COMPARE(handed.size(), 1);
    QByteArray answer;
    QTRY_VERIFY((answer += client.readAll()).contains("\r\n\r\n"));
    QVERIFY2(answer.startsWith("HTTP/1.1 101"), answer.constData());
    QVERIFY(answer.contains("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
    QCOMPARE(server.requests.size(), 0);
}

void tst_AbstractServer::closesUpgradeWithoutWebSocketServer()
{
    TestServer server;
    QTcpSocket client;
    QSignalSpy closed(&client, &QTcpSocket::disconnected);
    QVERIFY(connectClient(client, server.port()));
    QTest::ignoreMessage(QtWarningMsg, "Client disconnected himself!!");
    client.write(handshake);
    QTRY_COMPARE(closed.size(), 1);
    QCOMPARE(client.readAll(), QByteArray());
    QVERIFY(server.log->contains(
            QStringLiteral("DEBUG no websocket server available for websocket upgrade")));
    QTRY_COMPARE(server.findChildren<HttpRequest*>().size(), 0);
    QCOMPARE(server.requests.size(), 0);
}

void tst_AbstractServer::destroysWithLiveRequests()
{
    auto* server = new TestServer;
    QTcpSocket ready;
    QTcpSocket receiving;
    QVERIFY(connectClient(ready, server->port()));
    QVERIFY(connectClient(receiving, server->port()));
    ready.write("GET / HTTP/1.1\r\n\r\n");
    receiving.write("GET / HTTP/1.1\r\nHost:");
    QTRY_COMPARE(server->requests.size(), 1);
    QTRY_COMPARE(server->findChildren<HttpRequest*>().size(), 2);
    QPointer<HttpRequest> live = server->requests.first();
    // The QTcpServer and its sockets go first; the requests must not touch them afterwards.
    delete server;
    QVERIFY(live.isNull());
    QTRY_COMPARE(ready.state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE(receiving.state(), QAbstractSocket::UnconnectedState);
}

void tst_AbstractServer::reportsBoundPortAndAddress()
{
    CountingServer server;
    QVERIFY(!server.isListening());
    QCOMPARE(server.serverPort(), quint16(0));
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QVERIFY(server.isListening());
    QCOMPARE(server.serverPort(), server.port());
    QVERIFY(server.serverPort() != 0);
    QCOMPARE(server.serverAddress(), QHostAddress(QHostAddress::LocalHost));
}

void tst_AbstractServer::listensOnHighPortWithoutCast()
{
    // Find a free port above 32767, the range the signed overload can only reach by a cast.
    quint16 port = 0;
    for (int attempt = 0; attempt < 50 && port <= 32767; ++attempt) {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    if (port <= 32767)
        QSKIP("no ephemeral port above 32767 on this machine");
    CountingServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, port));
    QCOMPARE(server.serverPort(), port);
    QTcpSocket client;
    QVERIFY(connectClient(client, port));
    client.write("GET / HTTP/1.1\r\n\r\n");
    QTRY_COMPARE(server.factoriesSeen.size(), 1);
}

void tst_AbstractServer::closeStopsAcceptingOnly()
{
    TestServer server([](HttpRequest* req) {
        req->write(200, "done", QStringLiteral("text/plain"));
        req->deleteLater();
    });
    const quint16 port = server.serverPort();
    QTcpSocket early;
    QVERIFY(connectClient(early, port));
    early.write("GET /early HTTP/1.1\r\n");
    QTRY_VERIFY(server.logged(QStringLiteral("DEBUG slotReadyRead: commit")).size() == 1);

    server.close();
    QVERIFY(!server.isListening());
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(!late.waitForConnected(5000));
    QCOMPARE(late.error(), QAbstractSocket::ConnectionRefusedError);

    // The connection accepted before close() is served to its end.
    early.write("\r\n");
    const QByteArray answer = readUntilClosed(early);
    QVERIFY2(answer.startsWith("HTTP/1.1 200 OK\r\n"), answer.constData());
    QVERIFY(answer.endsWith("done"));

    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QVERIFY(server.isListening());
}

// A client that upgraded, sent pings and never read the pongs once held 5,589 MiB of them in
// the server after 20 s. The upgraded socket may hold maxWebSocketUnsentBytes unsent; beyond
// that it is aborted, and other WebSocket clients go on.
void tst_AbstractServer::boundsUnreadWebSocketOutput()
{
    EchoWebSocketServer ws;
    TestServer server({}, TestServer::Log::Warnings);
    server.wsServer = &ws;
    QCOMPARE(server.settings().maxWebSocketUnsentBytes, 16 * 1024 * 1024);
    ServerSettings settings;
    settings.maxWebSocketUnsentBytes = 1024 * 1024;
    server.setSettings(settings);

    QWebSocket polite;
    QSignalSpy politeUp(&polite, &QWebSocket::connected);
    QSignalSpy echoed(&polite, &QWebSocket::textMessageReceived);
    polite.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(server.port())));
    QVERIFY(politeUp.wait());

    QTcpSocket flood;
    flood.setReadBufferSize(4096);
    QSignalSpy closed(&flood, &QTcpSocket::disconnected);
    QVERIFY(connectClient(flood, server.port()));
    // Found while it is still the listening side's: the WebSocket side keeps it as no child.
    QPointer<QTcpSocket> accepted;
    QTRY_VERIFY(accepted = server.tcpServer()->findChild<QTcpSocket*>());
    flood.write(handshake);
    QByteArray answer;
    QTRY_VERIFY((answer += flood.read(4096)).contains("\r\n\r\n"));
    QVERIFY(answer.startsWith("HTTP/1.1 101"));
    flood.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    // Masked pings of 125 bytes each, 32 MiB of them: more than the kernel buffers hold.
    QByteArray ping("\x89\xfd\0\0\0\0", 6);
    ping += QByteArray(125, 'p');
    const QByteArray pings = ping.repeated(32 * 1024 * 1024 / ping.size());
    qint64 written = 0;
    QElapsedTimer timer;
    timer.start();
    while (closed.isEmpty() && timer.elapsed() < 20000) {
        if (written < pings.size() && flood.bytesToWrite() < 1024 * 1024) {
            flood.write(pings.mid(written, 1024 * 1024));
            written += 1024 * 1024;
        }
        QTest::qWait(1);
        // The bound, and the pongs of one read beyond it: the WebSocket side reads whatever
        // the kernel holds (a few MiB at most) and answers it before the check runs.
        const qint64 held = accepted ? accepted->bytesToWrite() : 0;
        QVERIFY2(held <= 9 * 1024 * 1024, qPrintable(QString::number(held)));
    }
    QTRY_COMPARE(closed.size(), 1);
    QCOMPARE(server.logged(QStringLiteral("WARNING websocket: ")).size(), 1);
    polite.sendTextMessage(QStringLiteral("still here"));
    QVERIFY(echoed.wait());
    QCOMPARE(echoed.first().first().toString(), QStringLiteral("still here"));
    // A message larger than what HTTP connections read ahead: the WebSocket side reads
    // without that bound, for it cannot take a frame in pieces.
    const QString big(700 * 1024, QLatin1Char('b'));
    polite.sendTextMessage(big);
    QTRY_COMPARE(echoed.size(), 2);
    QCOMPARE(echoed.last().first().toString(), big);
}

// What the application sends raises no signal of the socket once a client stops reading: the
// bound holds for that too, checked while bytes wait.
void tst_AbstractServer::boundsWebSocketMessagesNeverRead()
{
    QWebSocketServer ws(QStringLiteral("feed"), QWebSocketServer::NonSecureMode);
    connect(&ws, &QWebSocketServer::newConnection, &ws, [&ws]() {
        while (QWebSocket* socket = ws.nextPendingConnection()) {
            socket->setParent(&ws);
            auto* feed = new QTimer(socket);
            connect(feed, &QTimer::timeout, socket,
                    [socket]() { socket->sendBinaryMessage(QByteArray(64 * 1024, 'm')); });
            feed->start(20);
        }
    });
    TestServer server({}, TestServer::Log::Warnings);
    server.wsServer = &ws;
    ServerSettings settings;
    settings.maxWebSocketUnsentBytes = 1024 * 1024;
    server.setSettings(settings);
    QTcpSocket reader;
    reader.setReadBufferSize(4096);
    QVERIFY(connectClient(reader, server.port()));
    QPointer<QTcpSocket> accepted;
    QTRY_VERIFY(accepted = server.tcpServer()->findChild<QTcpSocket*>());
    reader.write(handshake);
    QByteArray answer;
    QTRY_VERIFY((answer += reader.read(4096)).contains("\r\n\r\n"));
    reader.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    QElapsedTimer timer;
    timer.start();
    // The client, reading nothing, learns of the end only when it reads: the server's side
    // tells it.
    const auto open = [&accepted]() {
        return accepted && accepted->state() != QAbstractSocket::UnconnectedState;
    };
    while (open() && timer.elapsed() < 10000) {
        QTest::qWait(10);
        // The bound, and what the application sends in the second between two checks.
        const qint64 held = accepted ? accepted->bytesToWrite() : 0;
        QVERIFY2(held <= 9 * 1024 * 1024, qPrintable(QString::number(held)));
    }
    QVERIFY(!open());
    QCOMPARE(server.logged(QStringLiteral("WARNING websocket: ")).size(), 1);
}

// The settings added behind the private pointer copy as the public fields do: a copy changed
// afterwards leaves the original, and the server's, as they were.
void tst_AbstractServer::copiesSettingsByValue()
{
    // Still an aggregate, so that initialising it field by field keeps compiling.
    static_assert(std::is_aggregate_v<ServerSettings>);
    ServerSettings first;
    first.keepAlive = true;
    QVERIFY(!first.retireAnswered());
    ServerSettings second = first;
    second.setRetireAnswered(true);
    QVERIFY(!first.retireAnswered());
    QVERIFY(second.keepAlive);
    first = second;
    second.setRetireAnswered(false);
    QVERIFY(first.retireAnswered());
    ServerSettings moved = std::move(first);
    QVERIFY(moved.retireAnswered());
    QVERIFY(ServerSettings::recommended().retireAnswered());

    TestServer server;
    server.setSettings(moved);
    moved.setRetireAnswered(false);
    QVERIFY(server.settings().retireAnswered());
    QVERIFY(server.settings().keepAlive);
}

VESK_TEST_MAIN(tst_AbstractServer)
#include "tst_abstractserver.moc"
