// SPDX-License-Identifier: MIT
// Stores the body of a PUT or POST as upload.bin, however large, without holding it in memory.
// Each upload writes a temporary file of its own, which replaces upload.bin once it is complete.
//   curl -T some-file http://127.0.0.1:8080/
#include <vesk/AbstractServer.h>
#include <vesk/DataStream.h>
#include <vesk/HttpRequest.h>

#include <QCoreApplication>
#include <QJsonObject>
#include <QSaveFile>

class UploadServer : public vesk::AbstractServer
{
public:
    bool newHttpConnection(vesk::HttpRequest* request) override
    {
        if (request->method() != HTTP_PUT && request->method() != HTTP_POST) {
            request->addHeader(QStringLiteral("Allow"), QStringLiteral("PUT, POST"));
            return answer(request, 405, "PUT or POST a body\n");
        }
        // This server wants the size up front, to answer with it: a chunked body, which announces
        // none, gets 411. A stream of size -1 (createDataStreamFromClient(file, -1, ...)) would
        // take it until its end.
        if (!request->hasRequestHeader(QStringLiteral("Content-Length")))
            return answer(request, 411, "Content-Length required\n");
        // A child of the request: destroyed without commit(), because the upload failed or the
        // client went away, it removes its temporary file and upload.bin stays as it was.
        auto* file = new QSaveFile(QStringLiteral("upload.bin"), request);
        if (!file->open(QIODevice::WriteOnly))
            return answer(request, 500, "cannot store\n");
        // The bytes that came with the head go first, the rest is read from the socket.
        vesk::DataStream* stream =
                request->createDataStreamFromClient(file, request->contentLength(), 1024 * 1024);
        connect(stream, &vesk::DataStream::signalDone, request, [request, file]() {
            // commit() renames the complete file over upload.bin in one step.
            if (file->commit())
                request->write(
                        200, QJsonObject{ { QStringLiteral("stored"), request->contentLength() } });
            else
                request->write(500, "cannot store\n", QStringLiteral("text/plain"));
            request->deleteLater();
        });
        connect(stream, &vesk::DataStream::signalFailed, request,
                [request, file](const QString& reason) {
                    qWarning("upload: discarded: %s", qPrintable(reason));
                    // A client still sending hears why; one that left is past answering.
                    if (file->error() != QFileDevice::NoError)
                        request->write(500, "cannot store\n", QStringLiteral("text/plain"));
                    request->deleteLater();
                });
        return true;
    }

private:
    static bool answer(vesk::HttpRequest* request, int status, const QByteArray& text)
    {
        request->write(status, text, QStringLiteral("text/plain"));
        request->deleteLater();
        return true;
    }
};

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const quint16 port = argc > 1 ? QByteArray(argv[1]).toUShort() : 8080;
    UploadServer server;
    vesk::ServerSettings settings;
    settings.reasonPhrases = true; // "405 Method Not Allowed" rather than "405 OK"
    server.setSettings(settings);
    if (!server.listen(QHostAddress::LocalHost, port))
        return 1;
    qInfo("listening on http://127.0.0.1:%u/", server.serverPort());
    return app.exec();
}
