// SPDX-License-Identifier: MIT
// Answers every request with a short text naming what was asked, and /json with a JSON object.
//   curl http://127.0.0.1:8080/hello?name=you
#include <vesk/AbstractServer.h>
#include <vesk/HttpRequest.h>

#include <QCoreApplication>
#include <QJsonObject>

class HelloServer : public vesk::AbstractServer
{
public:
    bool newHttpConnection(vesk::HttpRequest* request) override
    {
        if (request->url().path() == QLatin1String("/json")) {
            request->write(200,
                           QJsonObject{ { QStringLiteral("hello"), QStringLiteral("world") } });
        } else {
            request->write(200, request->toString().toUtf8() + '\n',
                           QStringLiteral("text/plain; charset=utf-8"));
        }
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
    if (!server.listen(qint16(port), QHostAddress::LocalHost)) {
        qCritical("cannot listen on 127.0.0.1:%u", port);
        return 1;
    }
    qInfo("listening on http://127.0.0.1:%u/", port);
    return app.exec();
}
