// SPDX-License-Identifier: MIT
// The floor of the /hello benchmark: a bare QTcpServer with no HTTP library.
//   floor-bench-server [--keep-alive] PORT
// It reads a request head up to its blank line, answers it with the /hello response (404 for any
// other target) and closes the connection once the response has left. With --keep-alive it
// keeps the connection for the next request unless the request says "Connection: close" or is
// HTTP/1.0 without "Connection: keep-alive". Request bodies are not read; no other endpoint.
#include "quitonsignal.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

// A head longer than this ends the connection without an answer.
constexpr qsizetype maxHead = 16 * 1024;

const QByteArray helloResponse = QByteArrayLiteral("HTTP/1.1 200 OK\r\n"
                                                   "Content-Type: text/plain\r\n"
                                                   "Content-Length: 14\r\n");
const QByteArray helloBody = QByteArrayLiteral("Hello, world!\n");
const QByteArray notFoundResponse = QByteArrayLiteral("HTTP/1.1 404 Not Found\r\n"
                                                      "Content-Type: text/plain\r\n"
                                                      "Content-Length: 10\r\n");
const QByteArray notFoundBody = QByteArrayLiteral("not found\n");

// Whether the connection ends after the answer to @a head: the tokens of its Connection
// header, else the protocol version of its request line.
bool closesAfter(const QByteArray& head)
{
    const QList<QByteArray> lines = head.split('\n');
    bool keepAlive = lines.value(0).trimmed().endsWith("HTTP/1.1");
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines.at(i);
        const qsizetype colon = line.indexOf(':');
        if (colon < 0 || line.left(colon).trimmed().compare("connection", Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArray& option : line.mid(colon + 1).split(',')) {
            const QByteArray token = option.trimmed();
            if (token.compare("close", Qt::CaseInsensitive) == 0)
                return true;
            if (token.compare("keep-alive", Qt::CaseInsensitive) == 0)
                keepAlive = true;
        }
    }
    return !keepAlive;
}

void serve(QTcpSocket* socket, bool keepAlive)
{
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // The lambda's copy of `pending` lives as long as the connection: the bytes of a head that
    // has not arrived whole yet.
    QObject::connect(socket, &QTcpSocket::readyRead, socket,
                     [socket, keepAlive, pending = QByteArray()]() mutable {
                         if (socket->state() != QAbstractSocket::ConnectedState)
                             return; // closing: whatever follows stays unanswered
                         pending += socket->readAll();
                         qsizetype end;
                         while ((end = pending.indexOf("\r\n\r\n")) >= 0) {
                             const QByteArray head = pending.left(end + 2);
                             pending.remove(0, end + 4);
                             const bool close = !keepAlive || closesAfter(head);
                             const bool hello = head.startsWith("GET /hello ");
                             QByteArray response = hello ? helloResponse : notFoundResponse;
                             if (close)
                                 response += "Connection: close\r\n";
                             response += "\r\n";
                             response += hello ? helloBody : notFoundBody;
                             socket->write(response);
                             if (close) {
                                 // Writes out what is buffered, then closes.
                                 socket->disconnectFromHost();
                                 return;
                             }
                         }
                         if (pending.size() > maxHead)
                             socket->abort();
                     });
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Bare QTcpServer /hello floor"));
    parser.addHelpOption();
    const QCommandLineOption keepAliveOption(
            QStringLiteral("keep-alive"),
            QStringLiteral("Keep connections open unless the request asks to close."));
    parser.addOption(keepAliveOption);
    parser.addPositionalArgument(QStringLiteral("PORT"), QStringLiteral("Port on 127.0.0.1."));
    parser.process(app);

    const QStringList args = parser.positionalArguments();
    bool portOk = false;
    const quint16 port = args.size() == 1 ? args.at(0).toUShort(&portOk) : 0;
    if (!portOk || port == 0)
        parser.showHelp(2);
    const bool keepAlive = parser.isSet(keepAliveOption);

    QuitOnSignal quitOnSignal;
    QTcpServer server;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, keepAlive]() {
        while (QTcpSocket* socket = server.nextPendingConnection())
            serve(socket, keepAlive);
    });
    if (!server.listen(QHostAddress::LocalHost, port)) {
        qCritical("cannot listen on 127.0.0.1:%u", port);
        return 1;
    }
    return app.exec();
}
