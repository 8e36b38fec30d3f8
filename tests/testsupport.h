// SPDX-License-Identifier: MIT
#ifndef VESK_TESTSUPPORT_H
#define VESK_TESTSUPPORT_H

#include <vesk/AbstractServer.h>
#include <vesk/EventDispatcher.h>
#include <vesk/HttpRequest.h>
#include <vesk/Logger.h>

#include <QCoreApplication>
#include <QList>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

#include <functional>
#include <memory>

namespace vesk::test {

/**
 * Appends "LEVEL text" for every message instead of printing it; without keepDebug only
 * warnings and errors (load tests make too many debug lines to keep).
 */
class RecordingLogger : public Logger
{
public:
    RecordingLogger(LoggerFactory* factory, QObject* parent, std::shared_ptr<QStringList> lines,
                    bool keepDebug = true)
        : Logger(factory, parent), mLines(std::move(lines)), mKeepDebug(keepDebug)
    { }
    void debug(const QString& message) override
    {
        if (mKeepDebug)
            mLines->append(QStringLiteral("DEBUG ") + message);
    }
    void warning(const QString& message) override
    {
        mLines->append(QStringLiteral("WARNING ") + message);
    }
    void error(const QString& message) override
    {
        mLines->append(QStringLiteral("ERROR ") + message);
    }

private:
    // Shared: on server destruction the factory and the server's members go before requests.
    std::shared_ptr<QStringList> mLines;
    bool mKeepDebug;
};

/** Makes RecordingLoggers that all append to one shared list. */
class RecordingLoggerFactory : public LoggerFactory
{
public:
    explicit RecordingLoggerFactory(QObject* parent, std::shared_ptr<QStringList> lines,
                                    bool keepDebug = true)
        : LoggerFactory(parent), mLines(std::move(lines)), mKeepDebug(keepDebug)
    { }
    Logger* createLogger(QObject* parent) override
    {
        return new RecordingLogger(this, parent, mLines, mKeepDebug);
    }

private:
    std::shared_ptr<QStringList> mLines;
    bool mKeepDebug;
};

/**
 * A server on 127.0.0.1 with an ephemeral port that records its requests and runs an optional
 * handler for each. It logs into `log` instead of the message log: every line, or with
 * Log::Warnings only warnings and errors.
 */
class TestServer : public AbstractServer
{
public:
    using Handler = std::function<void(HttpRequest*)>;
    enum class Log { All, Warnings };

    explicit TestServer(Handler handler = {}, Log logLevel = Log::All)
        : handler(std::move(handler)), logLevel(logLevel)
    {
        if (!listen(0, QHostAddress::LocalHost))
            qFatal("TestServer cannot listen");
    }

    QTcpServer* tcpServer() const
    {
        return findChild<QTcpServer*>(QString(), Qt::FindDirectChildrenOnly);
    }
    quint16 port() const { return serverPort(); }
    /** Notifications read by this server's requests so far, one trace line each. */
    qsizetype reads() const { return log->count(QStringLiteral("DEBUG slotReadyRead")); }
    qsizetype liveRequests() const { return findChildren<HttpRequest*>().size(); }
    /** Accepted sockets not released yet (sockets handed to the WebSocket server not counted). */
    qsizetype liveSockets() const { return tcpServer()->findChildren<QTcpSocket*>().size(); }

    bool newHttpConnection(HttpRequest* request) override
    {
        requests.append(request);
        if (handler)
            handler(request);
        return true;
    }

    QWebSocketServer* webSocketServer() const override { return wsServer; }

    LoggerFactory* createLoggerFactory() override
    {
        return new RecordingLoggerFactory(this, log, logLevel == Log::All);
    }

    /** Lines logged by this server's objects whose text starts with @a prefix. */
    QStringList logged(const QString& prefix) const
    {
        QStringList out;
        for (const QString& line : *log) {
            if (line.startsWith(prefix))
                out.append(line);
        }
        return out;
    }

    Handler handler;
    Log logLevel;
    QList<QPointer<HttpRequest>> requests;
    QWebSocketServer* wsServer = nullptr;
    std::shared_ptr<QStringList> log = std::make_shared<QStringList>();
};

/** Echoes every text message; the WebSockets it accepts are its children. */
class EchoWebSocketServer : public QWebSocketServer
{
public:
    explicit EchoWebSocketServer(QObject* parent = nullptr)
        : QWebSocketServer(QStringLiteral("echo"), QWebSocketServer::NonSecureMode, parent)
    {
        connect(this, &QWebSocketServer::newConnection, this, [this]() {
            while (QWebSocket* ws = nextPendingConnection()) {
                ws->setParent(this);
                connect(ws, &QWebSocket::textMessageReceived, ws,
                        [ws](const QString& text) { ws->sendTextMessage(text); });
            }
        });
    }
};

/** A connected pair of loopback sockets, for streams without HTTP. */
class SocketPair
{
public:
    SocketPair()
    {
        server.listen(QHostAddress::LocalHost, 0);
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        if (!server.waitForNewConnection(5000) || !client.waitForConnected(5000))
            qFatal("SocketPair cannot connect");
        accepted = server.nextPendingConnection();
    }

    QTcpServer server;
    QTcpSocket client;
    QTcpSocket* accepted = nullptr;
};

/** Connects a client socket to @a port on 127.0.0.1 and waits until it is connected. */
inline bool connectClient(QTcpSocket& client, quint16 port)
{
    client.connectToHost(QHostAddress::LocalHost, port);
    return client.waitForConnected(5000);
}

/**
 * Writes @a raw in pieces cut at @a cuts and, after each piece but the last, waits until the
 * server has read again, so that its request parser sees these reads. False if it never read.
 */
inline bool writeInPieces(TestServer& server, QTcpSocket& client, const QByteArray& raw,
                          QList<int> cuts)
{
    int from = 0;
    cuts.append(int(raw.size()));
    for (int cut : cuts) {
        const qsizetype reads = server.reads();
        client.write(raw.mid(from, cut - from));
        from = cut;
        if (from < raw.size() && !QTest::qWaitFor([&]() { return server.reads() > reads; }))
            return false;
    }
    return true;
}

/**
 * Reads everything until the peer closes the connection (or 5 s pass) and returns it.
 */
inline QByteArray readUntilClosed(QTcpSocket& client, int timeoutMsec = 5000)
{
    QByteArray all;
    QElapsedTimer timer;
    timer.start();
    while (client.state() != QAbstractSocket::UnconnectedState && timer.elapsed() < timeoutMsec) {
        QTest::qWait(5);
        all += client.readAll();
    }
    all += client.readAll();
    return all;
}

/**
 * Whether the tests run under CI (CI set, and not to "false" or "0"): there scripts/deps.sh has
 * installed every tool the tests use, so a missing one is a fault of the setup.
 */
inline bool underCi()
{
    const QByteArray ci = qgetenv("CI");
    return !ci.isEmpty() && ci != "false" && ci != "0";
}

/**
 * Installs the event dispatcher that VESK_TEST_DISPATCHER names: "epoll" for
 * vesk::EventDispatcher; unset or empty for Qt's default. Runs before the application object.
 */
inline void installTestDispatcher()
{
    const QByteArray name = qgetenv("VESK_TEST_DISPATCHER");
    if (name == "epoll")
        QCoreApplication::setEventDispatcher(new EventDispatcher);
    else if (!name.isEmpty())
        qFatal("VESK_TEST_DISPATCHER: unknown dispatcher %s", name.constData());
}

/** Fails the run when VESK_TEST_DISPATCHER names a dispatcher that is not the one in use. */
inline void checkTestDispatcher()
{
    if (qgetenv("VESK_TEST_DISPATCHER") == "epoll"
        && !qobject_cast<EventDispatcher*>(QCoreApplication::eventDispatcher()))
        qFatal("VESK_TEST_DISPATCHER: vesk::EventDispatcher is not installed");
}

} // namespace vesk::test

/** QTEST_GUILESS_MAIN with the dispatcher of installTestDispatcher(). */
#define VESK_TEST_MAIN(TestObject)                                                                 \
    int main(int argc, char* argv[])                                                               \
    {                                                                                              \
        vesk::test::installTestDispatcher();                                                       \
        QCoreApplication app(argc, argv);                                                          \
        vesk::test::checkTestDispatcher();                                                         \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }

/**
 * Skips the test with @a message unless @a found; under CI (see underCi()) fails it instead, so
 * that a missing tool cannot pass unnoticed. A macro: QSKIP and QFAIL return from the test
 * function.
 */
#define VESK_REQUIRE_TOOL(found, message)                                                          \
    do {                                                                                           \
        if (!(found)) {                                                                            \
            if (vesk::test::underCi())                                                             \
                QFAIL(message ", and CI requires it");                                             \
            QSKIP(message);                                                                        \
        }                                                                                          \
    } while (false)

#endif // VESK_TESTSUPPORT_H
