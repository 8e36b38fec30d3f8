// SPDX-License-Identifier: MIT
// The benchmark server on libvesk:
//   vesk-bench-server [--log] [--keep-alive] [--paced-streams] [--buffer-size BYTES] PORT DIR
//   GET /hello        200 text/plain "Hello, world!\n"
//   GET /file/NAME    DIR/NAME, streamed
//   POST /upload      the body streamed into a counting sink, answered with {"bytes": N}
//   GET /ws           WebSocket upgrade; every text and binary message is echoed
// Runs in the foreground on 127.0.0.1:PORT until SIGTERM or SIGINT. The library's trace is off
// (ServerSettings::logLevel None) unless --log; one request per connection (the default) unless
// --keep-alive (ServerSettings::keepAlive); streams step on timers unless --paced-streams
// (ServerSettings::pacedStreams).
#include "quitonsignal.h"

#include <vesk/AbstractServer.h>
#include <vesk/DataStream.h>
#include <vesk/HttpRequest.h>
#include <vesk/Logger.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QWebSocket>
#include <QWebSocketServer>

namespace {

// Counts what is written and forgets it. Like a socket, it reports every write with
// bytesWritten() from the event loop, which is what the stream waits for before its next chunk.
class CountingSink : public QIODevice
{
public:
    using QIODevice::QIODevice;

    qint64 count() const { return mCount; }

protected:
    qint64 readData(char*, qint64) override { return -1; }

    qint64 writeData(const char*, qint64 length) override
    {
        mCount += length;
        QMetaObject::invokeMethod(
                this, [this, length]() { Q_EMIT bytesWritten(length); }, Qt::QueuedConnection);
        return length;
    }

private:
    qint64 mCount = 0;
};

class BenchServer : public vesk::AbstractServer
{
public:
    BenchServer(const QString& dir, qint64 bufferSize)
        : mDir(dir),
          mBufferSize(bufferSize),
          mWebSockets(new QWebSocketServer(QStringLiteral("bench"), QWebSocketServer::NonSecureMode,
                                           this))
    {
        connect(mWebSockets, &QWebSocketServer::newConnection, this, &BenchServer::acceptSockets);
    }

    QWebSocketServer* webSocketServer() const override { return mWebSockets; }

    bool newHttpConnection(vesk::HttpRequest* request) override
    {
        const QString path = request->url().path();
        const http_method method = request->method();
        if (method == HTTP_GET && path == QLatin1String("/hello")) {
            request->write(200, QByteArrayLiteral("Hello, world!\n"), QStringLiteral("text/plain"));
            request->deleteLater();
        } else if (method == HTTP_GET && path.startsWith(QLatin1String("/file/"))) {
            download(request, path.mid(6));
        } else if (method == HTTP_POST && path == QLatin1String("/upload")) {
            upload(request);
        } else {
            request->write(404, QByteArrayLiteral("not found\n"), QStringLiteral("text/plain"));
            request->deleteLater();
        }
        return true;
    }

private:
    void download(vesk::HttpRequest* request, const QString& name)
    {
        auto* file = new QFile(mDir.filePath(name), request);
        if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1String(".."))
            || !file->open(QIODevice::ReadOnly)) {
            request->write(404, QByteArrayLiteral("not found\n"), QStringLiteral("text/plain"));
            request->deleteLater();
            return;
        }
        vesk::DataStream* stream = request->createDataStreamToClient(
                200, QStringLiteral("application/octet-stream"), file, file->size(), mBufferSize);
        // Done or failed, the stream deletes itself; the exchange ends with it.
        connect(stream, &QObject::destroyed, request, &QObject::deleteLater);
    }

    void upload(vesk::HttpRequest* request)
    {
        auto* sink = new CountingSink(request);
        sink->open(QIODevice::WriteOnly);
        vesk::DataStream* stream =
                request->createDataStreamFromClient(sink, request->contentLength(), mBufferSize);
        connect(stream, &vesk::DataStream::signalDone, request, [request, sink]() {
            request->write(200, QJsonObject{ { QStringLiteral("bytes"), sink->count() } });
        });
        connect(stream, &QObject::destroyed, request, &QObject::deleteLater);
    }

    void acceptSockets()
    {
        while (QWebSocket* socket = mWebSockets->nextPendingConnection()) {
            connect(socket, &QWebSocket::textMessageReceived, socket,
                    [socket](const QString& message) { socket->sendTextMessage(message); });
            connect(socket, &QWebSocket::binaryMessageReceived, socket,
                    [socket](const QByteArray& message) { socket->sendBinaryMessage(message); });
            connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    QDir mDir;
    qint64 mBufferSize;
    QWebSocketServer* mWebSockets;
};

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("libvesk benchmark server"));
    parser.addHelpOption();
    const QCommandLineOption logOption(QStringLiteral("log"),
                                       QStringLiteral("Keep the default logging."));
    const QCommandLineOption bufferOption(
            QStringLiteral("buffer-size"),
            QStringLiteral("Stream chunk size in bytes (default 1 MiB)."), QStringLiteral("bytes"),
            QStringLiteral("1048576"));
    const QCommandLineOption keepAliveOption(
            QStringLiteral("keep-alive"),
            QStringLiteral("Keep connections open for further requests."));
    const QCommandLineOption pacedOption(
            QStringLiteral("paced-streams"),
            QStringLiteral("Move stream chunks as soon as the network takes them."));
    parser.addOption(logOption);
    parser.addOption(keepAliveOption);
    parser.addOption(pacedOption);
    parser.addOption(bufferOption);
    parser.addPositionalArgument(QStringLiteral("PORT"), QStringLiteral("Port on 127.0.0.1."));
    parser.addPositionalArgument(QStringLiteral("DIR"), QStringLiteral("Directory of /file/."));
    parser.process(app);

    const QStringList args = parser.positionalArguments();
    bool portOk = false;
    bool bufferOk = false;
    const quint16 port = args.size() == 2 ? args.at(0).toUShort(&portOk) : 0;
    const qint64 bufferSize = parser.value(bufferOption).toLongLong(&bufferOk);
    if (!portOk || port == 0 || !bufferOk || bufferSize <= 0)
        parser.showHelp(2);

    QuitOnSignal quitOnSignal;
    BenchServer server(args.at(1), bufferSize);
    // Without --log the library skips its trace before formatting a line; with it, every line
    // is formatted and written, as with a server that keeps the defaults.
    vesk::ServerSettings settings;
    settings.logLevel = parser.isSet(logOption) ? vesk::LogLevel::Debug : vesk::LogLevel::None;
    settings.keepAlive = parser.isSet(keepAliveOption);
    settings.pacedStreams = parser.isSet(pacedOption);
    server.setSettings(settings);
    if (!server.listen(QHostAddress::LocalHost, port)) {
        qCritical("cannot listen on 127.0.0.1:%u", port);
        return 1;
    }
    return app.exec();
}
