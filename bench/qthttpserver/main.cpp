// SPDX-License-Identifier: MIT
// The benchmark peer on Qt's HTTP server module, with the endpoints of vesk-bench-server:
//   qthttpserver-bench-server [--log] [--keep-alive] PORT DIR
// GET /file/NAME streams the file through QHttpServerResponder::write(QIODevice*); POST /upload
// answers with the size of the body, which this module collects whole before the handler runs.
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
#include <QWebSocket>

#include <memory>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Qt HTTP server benchmark peer"));
    parser.addHelpOption();
    const QCommandLineOption logOption(QStringLiteral("log"), QStringLiteral("Keep Qt's logging."));
    const QCommandLineOption keepAliveOption(
            QStringLiteral("keep-alive"),
            QStringLiteral("Leave connections open after a response."));
    parser.addOption(logOption);
    parser.addOption(keepAliveOption);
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

    server.route(QStringLiteral("/hello"), QHttpServerRequest::Method::Get, []() {
        return QHttpServerResponse(QByteArrayLiteral("text/plain"),
                                   QByteArrayLiteral("Hello, world!\n"));
    });
    server.route(QStringLiteral("/file/<arg>"), QHttpServerRequest::Method::Get,
                 [&dir](const QString& name, QHttpServerResponder&& responder) {
                     auto file = std::make_unique<QFile>(dir.filePath(name));
                     if (name.contains(QLatin1Char('/')) || name.contains(QLatin1String(".."))
                         || !file->open(QIODevice::ReadOnly)) {
                         responder.write(QHttpServerResponder::StatusCode::NotFound);
                         return;
                     }
                     // The responder takes the device and deletes it when the transfer ends.
                     responder.write(file.release(), QByteArrayLiteral("application/octet-stream"));
                 });
    server.route(QStringLiteral("/upload"), QHttpServerRequest::Method::Post,
                 [](const QHttpServerRequest& request) {
                     return QHttpServerResponse(QJsonObject{
                             { QStringLiteral("bytes"), qint64(request.body().size()) } });
                 });

    // An upgrade goes to the WebSocket server only when a route takes the request; the route
    // must leave the responder unused, since the handshake answer comes from the WebSocket side.
    server.route(QStringLiteral("/ws"), QHttpServerRequest::Method::Get,
                 [](QHttpServerResponder&&) {});
    // The module keeps every connection open whatever the request asked for; saying
    // "Connection: close" in the response makes the client open a new one for its next request.
    if (!parser.isSet(keepAliveOption)) {
        server.afterRequest([](QHttpServerResponse&& response) {
            response.setHeader(QByteArrayLiteral("Connection"), QByteArrayLiteral("close"));
            return std::move(response);
        });
    }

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

    if (server.listen(QHostAddress::LocalHost, port) != port) {
        qCritical("cannot listen on 127.0.0.1:%u", port);
        return 1;
    }
    return app.exec();
}
