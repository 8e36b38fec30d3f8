// SPDX-License-Identifier: MIT
// Answers every request with a short text naming what was asked, and /json with a JSON object;
// HEAD gets the head alone, with the Content-Length of the body GET would get.
//   curl http://127.0.0.1:8080/hello?name=you
#include <vesk/AbstractServer.h>
#include <vesk/HttpRequest.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

class HelloServer : public vesk::AbstractServer
{
public:
    bool newHttpConnection(vesk::HttpRequest* request) override
    {
        QByteArray body = "you asked for " + request->url().toEncoded() + '\n';
        QString type = QStringLiteral("text/plain; charset=utf-8");
        if (request->url().path() == QLatin1String("/json")) {
            const QJsonObject hello{ { QStringLiteral("hello"), QStringLiteral("world") } };
            body = QJsonDocument(hello).toJson();
            type = QStringLiteral("application/json");
        }
        if (request->method() == HTTP_HEAD)
            request->writeHead(200, type, body.size());
        else
            request->write(200, body, type);
        // One request per connection: ending the request flushes and closes it.
        request->deleteLater();
        return true;
    }
};

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const quint16 port = argc > 1 ? QByteArray(argv[1]).toUShort() : 8080;
    HelloServer server;
    if (!server.listen(QHostAddress::LocalHost, port)) {
        qCritical("cannot listen on 127.0.0.1:%u", port);
        return 1;
    }
    // Port 0 lets the system pick one; serverPort() tells which.
    qInfo("listening on http://127.0.0.1:%u/", server.serverPort());
    return app.exec();
}
