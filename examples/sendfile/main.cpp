// SPDX-License-Identifier: MIT
// Sends one file, given on the command line, to every client, streamed from disk in 1 MiB chunks.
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
        // One open file per download: the stream reads it at its own pace.
        auto* file = new QFile(mPath, request);
        if (!file->open(QIODevice::ReadOnly)) {
            request->write(404, "not found\n", QStringLiteral("text/plain"));
            request->deleteLater();
            return true;
        }
        vesk::DataStream* stream = request->createDataStreamToClient(
                200, QStringLiteral("application/octet-stream"), file, file->size(), 1024 * 1024);
        // Ending the request once the last chunk is queued flushes and closes the connection.
        connect(stream, &vesk::DataStream::signalDone, request, &QObject::deleteLater);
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
    if (!server.listen(qint16(port), QHostAddress::LocalHost))
        return 1;
    return app.exec();
}
