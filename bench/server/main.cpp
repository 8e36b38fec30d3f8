// SPDX-License-Identifier: MIT
// The benchmark server on libvesk:
//   vesk-bench-server [--log] [--keep-alive] [--paced-streams] [--buffer-size BYTES]
//                     [--tls-cert FILE --tls-key FILE] [--error-statuses] [--head-timeout MSEC]
//                     [--stall-timeout MSEC] [--max-connections N] [--max-per-address N] [--epoll]
//                     PORT DIR
//   GET /hello        200 text/plain "Hello, world!\n"
//   GET /file/NAME    DIR/NAME, streamed
//   POST /upload      the body (Content-Length or chunked) streamed into a counting sink,
//                     answered with {"bytes": N}
//   GET /stats        {"connections": N, "timers": N}: connections served and the active
//                     QTimer objects of the server's requests, this one included
//   GET /ws           WebSocket upgrade; every text and binary message is echoed
// Runs in the foreground on 127.0.0.1:PORT until SIGTERM or SIGINT. The library's trace is off
// (ServerSettings::logLevel None) unless --log; one request per connection (the default) unless
// --keep-alive (ServerSettings::keepAlive, whose connections then retire the answered requests:
// ServerSettings::retireAnswered(), unless --delete-later); streams step on timers unless --paced-streams
// (ServerSettings::pacedStreams); plain HTTP unless --tls-cert and --tls-key
// (ServerSettings::tls, PEM files). The limit options set the ServerSettings member of that name;
// all of them are off by default, as in the library. --epoll runs the event loop on
// vesk::EventDispatcher instead of Qt's default dispatcher.
#include "quitonsignal.h"

#include <vesk/AbstractServer.h>
#include <vesk/DataStream.h>
#include <vesk/EventDispatcher.h>
#include <vesk/HttpRequest.h>
#include <vesk/Logger.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QTimer>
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
    BenchServer(const QString& dir, qint64 bufferSize, bool deleteLater, bool retire)
        : mDir(dir),
          mBufferSize(bufferSize),
          mDeleteLater(deleteLater),
          mRetire(retire),
          mWebSockets(new QWebSocketServer(QStringLiteral("bench"), QWebSocketServer::NonSecureMode,
                                           this))
    {
        connect(mWebSockets, &QWebSocketServer::newConnection, this, &BenchServer::acceptSockets);
    }

    QWebSocketServer* webSocketServer() const override { return mWebSockets; }

    // A request answered in full is deleted at once, as AbstractServer::newHttpConnection()
    // allows (with --delete-later through deleteLater()); one that streams lives until its
    // stream ends. On kept connections the connection retires answered requests itself
    // (ServerSettings::retireAnswered()): nothing is deleted here but a request whose stream
    // failed.
    bool newHttpConnection(vesk::HttpRequest* request) override
    {
        const QString path = request->url().path();
        const http_method method = request->method();
        if (method == HTTP_GET && path == QLatin1String("/hello")) {
            request->write(200, QByteArrayLiteral("Hello, world!\n"), QStringLiteral("text/plain"));
            finish(request);
        } else if (method == HTTP_GET && path.startsWith(QLatin1String("/file/"))) {
            download(request, path.mid(6));
        } else if (method == HTTP_POST && path == QLatin1String("/upload")) {
            upload(request);
        } else if (method == HTTP_GET && path == QLatin1String("/stats")) {
            int timers = 0;
            for (const QTimer* timer : findChildren<QTimer*>())
                timers += timer->isActive() ? 1 : 0;
            request->write(200,
                           QJsonObject{ { QStringLiteral("connections"), connectionCount() },
                                        { QStringLiteral("timers"), timers } });
            finish(request);
        } else {
            request->write(404, QByteArrayLiteral("not found\n"), QStringLiteral("text/plain"));
            finish(request);
        }
        return true;
    }

private:
    void finish(vesk::HttpRequest* request)
    {
        if (mRetire)
            return;
        if (mDeleteLater)
            request->deleteLater();
        else
            delete request;
    }

    void download(vesk::HttpRequest* request, const QString& name)
    {
        auto* file = new QFile(mDir.filePath(name), request);
        if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1String(".."))
            || !file->open(QIODevice::ReadOnly)) {
            request->write(404, QByteArrayLiteral("not found\n"), QStringLiteral("text/plain"));
            finish(request);
            return;
        }
        vesk::DataStream* stream = request->createDataStreamToClient(
                200, QStringLiteral("application/octet-stream"), file, file->size(), mBufferSize);
        endWith(stream, request);
    }

    void upload(vesk::HttpRequest* request)
    {
        auto* sink = new CountingSink(request);
        sink->open(QIODevice::WriteOnly);
        // -1: until the body ends, at contentLength() bytes or at the last chunk of a chunked one.
        vesk::DataStream* stream = request->createDataStreamFromClient(sink, -1, mBufferSize);
        connect(stream, &vesk::DataStream::signalDone, request, [request, sink]() {
            request->write(200, QJsonObject{ { QStringLiteral("bytes"), sink->count() } });
        });
        endWith(stream, request);
    }

    // Done or failed, the stream deletes itself; the exchange ends with it, retired by its
    // connection once answered, or here.
    void endWith(vesk::DataStream* stream, vesk::HttpRequest* request)
    {
        if (mRetire)
            connect(stream, &vesk::DataStream::signalFailed, request, &QObject::deleteLater);
        else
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
    bool mDeleteLater;
    bool mRetire;
    QWebSocketServer* mWebSockets;
};

// The dispatcher has to be installed before the application object exists, so --epoll is looked
// for in argv before QCommandLineParser, which only lists it.
void installDispatcher(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--epoll") == 0) {
            QCoreApplication::setEventDispatcher(new vesk::EventDispatcher);
            return;
        }
    }
}

} // namespace

int main(int argc, char* argv[])
{
    installDispatcher(argc, argv);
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
    const QCommandLineOption certOption(QStringLiteral("tls-cert"),
                                        QStringLiteral("PEM certificate: HTTPS on the port."),
                                        QStringLiteral("file"));
    const QCommandLineOption keyOption(QStringLiteral("tls-key"),
                                       QStringLiteral("PEM private key of --tls-cert."),
                                       QStringLiteral("file"));
    const QCommandLineOption errorStatusesOption(
            QStringLiteral("error-statuses"),
            QStringLiteral("Answer refused requests with a status before closing."));
    const QCommandLineOption headTimeoutOption(QStringLiteral("head-timeout"),
                                               QStringLiteral("Head timeout (0: none)."),
                                               QStringLiteral("msec"), QStringLiteral("0"));
    const QCommandLineOption stallTimeoutOption(QStringLiteral("stall-timeout"),
                                                QStringLiteral("Stall timeout (0: none)."),
                                                QStringLiteral("msec"), QStringLiteral("0"));
    const QCommandLineOption maxConnectionsOption(
            QStringLiteral("max-connections"),
            QStringLiteral("Connections served at once (0: no limit)."), QStringLiteral("n"),
            QStringLiteral("0"));
    const QCommandLineOption maxPerAddressOption(
            QStringLiteral("max-per-address"),
            QStringLiteral("Connections from one address (0: no limit)."), QStringLiteral("n"),
            QStringLiteral("0"));
    parser.addOption(logOption);
    const QCommandLineOption deleteLaterOption(
            QStringLiteral("delete-later"),
            QStringLiteral("End answered requests with deleteLater() instead of at once."));
    parser.addOption(keepAliveOption);
    parser.addOption(deleteLaterOption);
    parser.addOption(pacedOption);
    parser.addOption(bufferOption);
    parser.addOption(certOption);
    parser.addOption(keyOption);
    parser.addOption(errorStatusesOption);
    parser.addOption(headTimeoutOption);
    parser.addOption(stallTimeoutOption);
    parser.addOption(maxConnectionsOption);
    parser.addOption(maxPerAddressOption);
    parser.addOption(QCommandLineOption(QStringLiteral("epoll"),
                                        QStringLiteral("Run on vesk::EventDispatcher (epoll).")));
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
    // Kept connections retire their answered requests, unless --delete-later asks for the
    // application's own deleteLater().
    const bool retire = parser.isSet(keepAliveOption) && !parser.isSet(deleteLaterOption);
    BenchServer server(args.at(1), bufferSize, parser.isSet(deleteLaterOption), retire);
    // Without --log the library skips its trace before formatting a line; with it, every line
    // is formatted and written, as with a server that keeps the defaults.
    vesk::ServerSettings settings;
    settings.logLevel = parser.isSet(logOption) ? vesk::LogLevel::Debug : vesk::LogLevel::None;
    settings.keepAlive = parser.isSet(keepAliveOption);
    settings.setRetireAnswered(retire);
    settings.pacedStreams = parser.isSet(pacedOption);
    settings.errorStatuses = parser.isSet(errorStatusesOption);
    settings.headTimeoutMsec = parser.value(headTimeoutOption).toInt();
    settings.stallTimeoutMsec = parser.value(stallTimeoutOption).toInt();
    settings.maxConnections = parser.value(maxConnectionsOption).toInt();
    settings.maxConnectionsPerAddress = parser.value(maxPerAddressOption).toInt();
    if (parser.isSet(certOption) != parser.isSet(keyOption))
        parser.showHelp(2);
    if (parser.isSet(certOption)) {
        QFile certFile(parser.value(certOption));
        QFile keyFile(parser.value(keyOption));
        if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
            qCritical("cannot read the certificate or the key");
            return 1;
        }
        const QSslCertificate certificate(&certFile, QSsl::Pem);
        // An RSA or an EC key, whichever the file holds.
        const QByteArray keyPem = keyFile.readAll();
        QSslKey key(keyPem, QSsl::Rsa, QSsl::Pem);
        if (key.isNull())
            key = QSslKey(keyPem, QSsl::Ec, QSsl::Pem);
        if (certificate.isNull() || key.isNull()) {
            qCritical("the certificate or the key does not parse");
            return 1;
        }
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(certificate);
        tls.setPrivateKey(key);
        settings.tls = tls;
    }
    server.setSettings(settings);
    if (!server.listen(QHostAddress::LocalHost, port)) {
        qCritical("cannot listen on 127.0.0.1:%u", port);
        return 1;
    }
    return app.exec();
}
