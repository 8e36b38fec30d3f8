// SPDX-License-Identifier: MIT
// Sends one file, given on the command line, to every GET, streamed from disk in 1 MiB chunks;
// HEAD gets the same head, with the file's length, and no body.
//   curl -o copy http://127.0.0.1:8080/
#include <vesk/AbstractServer.h>
#include <vesk/DataStream.h>
#include <vesk/HttpRequest.h>

#include <QCoreApplication>
#include <QFile>

class SendFileServer : public vesk::AbstractServer
{
public:
    explicit SendFileServer(const QString& path) : mPath(path) { }

    bool newHttpConnection(vesk::HttpRequest* request) override
    {
        const QString type = QStringLiteral("application/octet-stream");
        // One open file per download: the stream reads it at its own pace.
        auto* file = new QFile(mPath, request);
        if (request->method() != HTTP_GET && request->method() != HTTP_HEAD) {
            request->addHeader(QStringLiteral("Allow"), QStringLiteral("GET, HEAD"));
            request->write(405, "GET or HEAD only\n", QStringLiteral("text/plain"));
        } else if (!file->open(QIODevice::ReadOnly)) {
            request->write(404, "not found\n", QStringLiteral("text/plain"));
        } else if (request->method() == HTTP_HEAD) {
            request->writeHead(200, type, file->size());
        } else {
            vesk::DataStream* stream =
                    request->createDataStreamToClient(200, type, file, file->size(), 1024 * 1024);
            // Ending the request once the last chunk is queued flushes and closes the connection.
            connect(stream, &vesk::DataStream::signalDone, request, &QObject::deleteLater);
            // The head is out: a stream cut short (the file shrank, the client left) can only
            // end the connection early.
            connect(stream, &vesk::DataStream::signalFailed, request,
                    [request, stream](const QString& reason) {
                        qWarning("sendfile: stopped after %lld of %lld bytes: %s",
                                 stream->bytesDelivered(), stream->fileSize(), qPrintable(reason));
                        request->deleteLater();
                    });
            return true;
        }
        request->deleteLater();
        return true;
    }

private:
    QString mPath;
};

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        qCritical("usage: sendfile FILE [PORT]");
        return 2;
    }
    const quint16 port = argc > 2 ? QByteArray(argv[2]).toUShort() : 8080;
    SendFileServer server(QString::fromLocal8Bit(argv[1]));
    vesk::ServerSettings settings;
    settings.reasonPhrases = true; // "404 Not Found" rather than "404 OK"
    server.setSettings(settings);
    if (!server.listen(QHostAddress::LocalHost, port))
        return 1;
    qInfo("listening on http://127.0.0.1:%u/", server.serverPort());
    return app.exec();
}
