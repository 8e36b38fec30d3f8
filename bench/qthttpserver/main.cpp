// SPDX-License-Identifier: MIT
// The benchmark peer on Qt's HTTP server module, with the endpoints of vesk-bench-server:
//   qthttpserver-bench-server [--log] [--tls-cert FILE --tls-key FILE] PORT DIR
// GET /file/NAME streams the file through QHttpServerResponder::write(QIODevice*); POST /upload
// answers with the size of the body, which this module collects whole before the handler runs.
// A request that says "Connection: close" gets that header back and the connection ends after
// the response; any other request leaves the connection open for the next one. With a PEM
// certificate and key the port speaks HTTPS: a QSslServer with them, handed to the module with
// bind(), as the module's documentation shows for TLS.
#include "quitonsignal.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QHttpServerResponse>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QTcpSocket>
#include <QWebSocket>

#include <memory>

namespace {

// The module (6.4) keeps every connection open whatever the request says, so the peer reads
// the request's Connection header itself. The request type does not tell the protocol version:
// an HTTP/1.0 request without "Connection: close" is kept open like an HTTP/1.1 one.
bool asksForClose(const QHttpServerRequest& request)
{
    const QList<QByteArray> options = request.value(QByteArrayLiteral("Connection")).split(',');
    for (const QByteArray& option : options) {
        if (option.trimmed().compare("close", Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Sends @a response; if the request asked for it, says so and closes the connection once the
// response has left. disconnectFromHost() writes out what the socket still buffers first.
void answer(QHttpServerResponse&& response, const QHttpServerRequest& request,
            QHttpServerResponder&& responder)
{
    QTcpSocket* socket = responder.socket();
    const bool close = asksForClose(request);
    if (close)
        response.setHeader(QByteArrayLiteral("Connection"), QByteArrayLiteral("close"));
    response.write(std::move(responder));
    if (close)
        socket->disconnectFromHost();
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Qt HTTP server benchmark peer"));
    parser.addHelpOption();
    const QCommandLineOption logOption(QStringLiteral("log"), QStringLiteral("Keep Qt's logging."));
    const QCommandLineOption certOption(QStringLiteral("tls-cert"),
                                        QStringLiteral("PEM certificate: HTTPS on the port."),
                                        QStringLiteral("file"));
    const QCommandLineOption keyOption(QStringLiteral("tls-key"),
                                       QStringLiteral("PEM private key of --tls-cert."),
                                       QStringLiteral("file"));
    parser.addOption(logOption);
    parser.addOption(certOption);
    parser.addOption(keyOption);
    parser.addPositionalArgument(QStringLiteral("PORT"), QStringLiteral("Port on 127.0.0.1."));
    parser.addPositionalArgument(QStringLiteral("DIR"), QStringLiteral("Directory of /file/."));
    parser.process(app);

    const QStringList args = parser.positionalArguments();
    bool portOk = false;
    const quint16 port = args.size() == 2 ? args.at(0).toUShort(&portOk) : 0;
    if (!portOk || port == 0)
        parser.showHelp(2);
    if (!parser.isSet(logOption))
        QLoggingCategory::setFilterRules(QStringLiteral("qt.httpserver*=false\n*.debug=false"));

    const QDir dir(args.at(1));
    QuitOnSignal quitOnSignal;
    QHttpServer server;

    server.route(QStringLiteral("/hello"), QHttpServerRequest::Method::Get,
                 [](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
                     answer(QHttpServerResponse(QByteArrayLiteral("text/plain"),
                                                QByteArrayLiteral("Hello, world!\n")),
                            request, std::move(responder));
                 });
    server.route(QStringLiteral("/file/<arg>"), QHttpServerRequest::Method::Get,
                 [&dir](const QString& name, const QHttpServerRequest& request,
                        QHttpServerResponder&& responder) {
                     auto file = std::make_unique<QFile>(dir.filePath(name));
                     if (name.contains(QLatin1Char('/')) || name.contains(QLatin1String(".."))
                         || !file->open(QIODevice::ReadOnly)) {
                         answer(QHttpServerResponse(QHttpServerResponder::StatusCode::NotFound),
                                request, std::move(responder));
                         return;
                     }
                     QTcpSocket* socket = responder.socket();
                     if (!asksForClose(request)) {
                         // The responder takes the device and deletes it when the transfer ends.
                         responder.write(file.release(),
                                         QByteArrayLiteral("application/octet-stream"));
                         return;
                     }
                     // The transfer deletes the file after handing its last bytes to the socket.
                     QObject::connect(file.get(), &QObject::destroyed, socket,
                                      [socket]() { socket->disconnectFromHost(); });
                     responder.write(
                             file.release(),
                             { { QByteArrayLiteral("Content-Type"),
                                 QByteArrayLiteral("application/octet-stream") },
                               { QByteArrayLiteral("Connection"), QByteArrayLiteral("close") } });
                 });
    server.route(QStringLiteral("/upload"), QHttpServerRequest::Method::Post,
                 [](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
                     answer(QHttpServerResponse(QJsonObject{
                                    { QStringLiteral("bytes"), qint64(request.body().size()) } }),
                            request, std::move(responder));
                 });

    // An upgrade goes to the WebSocket server only when a route takes the request; the route
    // must leave the responder unused, since the handshake answer comes from the WebSocket side.
    server.route(QStringLiteral("/ws"), QHttpServerRequest::Method::Get,
                 [](QHttpServerResponder&&) {});

    QObject::connect(&server, &QHttpServer::newWebSocketConnection, &server, [&server]() {
        while (server.hasPendingWebSocketConnections()) {
            QWebSocket* socket = server.nextPendingWebSocketConnection().release();
            QObject::connect(
                    socket, &QWebSocket::textMessageReceived, socket,
                    [socket](const QString& message) { socket->sendTextMessage(message); });
            QObject::connect(
                    socket, &QWebSocket::binaryMessageReceived, socket,
                    [socket](const QByteArray& message) { socket->sendBinaryMessage(message); });
            QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        }
    });

    if (parser.isSet(certOption) != parser.isSet(keyOption))
        parser.showHelp(2);
    if (!parser.isSet(certOption)) {
        if (server.listen(QHostAddress::LocalHost, port) != port) {
            qCritical("cannot listen on 127.0.0.1:%u", port);
            return 1;
        }
        return app.exec();
    }

    QFile certFile(parser.value(certOption));
    QFile keyFile(parser.value(keyOption));
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
        qCritical("cannot read the certificate or the key");
        return 1;
    }
    const QByteArray keyPem = keyFile.readAll();
    QSslKey key(keyPem, QSsl::Rsa, QSsl::Pem);
    if (key.isNull())
        key = QSslKey(keyPem, QSsl::Ec, QSsl::Pem);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate(&certFile, QSsl::Pem));
    tls.setPrivateKey(key);
    auto* sslServer = new QSslServer(&server);
    sslServer->setSslConfiguration(tls);
    if (tls.localCertificate().isNull() || key.isNull()
        || !sslServer->listen(QHostAddress::LocalHost, port)) {
        qCritical("cannot listen with TLS on 127.0.0.1:%u", port);
        return 1;
    }
    server.bind(sslServer);
    return app.exec();
}
