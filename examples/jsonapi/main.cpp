// SPDX-License-Identifier: MIT
// A small JSON API: GET /notes lists the notes, POST /notes adds one from a JSON body, PUT
// /upload stores its body (up to 1 MiB) as upload.bin. Bodies come whole through readBody().
//   curl -d '{"text":"hi"}' http://127.0.0.1:8080/notes
#include <vesk/AbstractServer.h>
#include <vesk/HttpRequest.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

class JsonApiServer : public vesk::AbstractServer
{
public:
    bool newHttpConnection(vesk::HttpRequest* request) override
    {
        const QString path = request->url().path();
        if (path == QLatin1String("/notes") && request->method() == HTTP_GET) {
            reply(request, 200, QJsonObject{ { QStringLiteral("notes"), mNotes } });
        } else if (path == QLatin1String("/notes") && request->method() == HTTP_POST) {
            // Past 64 KiB the library answers 413 itself and no signal comes.
            request->readBody(64 * 1024);
            connect(request, &vesk::HttpRequest::signalBodyRead, this,
                    [this, request](const QByteArray& body) { addNote(request, body); });
        } else if (path == QLatin1String("/upload") && request->method() == HTTP_PUT) {
            request->readBody(1024 * 1024);
            connect(request, &vesk::HttpRequest::signalBodyRead, this,
                    [request](const QByteArray& body) {
                        QSaveFile file(QStringLiteral("upload.bin"));
                        const bool ok = file.open(QIODevice::WriteOnly)
                                && file.write(body) == body.size() && file.commit();
                        reply(request, ok ? 200 : 500,
                              QJsonObject{ { QStringLiteral("stored"), ok ? body.size() : 0 } });
                    });
        } else {
            reply(request, 404, QJsonObject{ { QStringLiteral("error"), path } });
        }
        return true;
    }

private:
    void addNote(vesk::HttpRequest* request, const QByteArray& body)
    {
        const QJsonValue text =
                QJsonDocument::fromJson(body).object().value(QStringLiteral("text"));
        if (!text.isString())
            return reply(request, 400,
                         QJsonObject{ { QStringLiteral("error"), QStringLiteral("no text") } });
        mNotes.append(text);
        reply(request, 201, QJsonObject{ { QStringLiteral("id"), mNotes.size() - 1 } });
    }

    // Answered in full, the request is done with: its connection deletes it
    // (ServerSettings::retireAnswered(), on in recommended()) and serves the next one.
    static void reply(vesk::HttpRequest* request, int status, const QJsonObject& json)
    {
        request->write(status, json);
    }

    QJsonArray mNotes;
};

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const quint16 port = argc > 1 ? QByteArray(argv[1]).toUShort() : 8080;
    JsonApiServer server;
    server.setSettings(vesk::ServerSettings::recommended());
    if (!server.listen(QHostAddress::LocalHost, port))
        return 1;
    qInfo("listening on http://127.0.0.1:%u/", server.serverPort());
    return app.exec();
}
