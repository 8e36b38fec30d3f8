// SPDX-License-Identifier: MIT
// Stores the body of every PUT or POST in upload.bin, however large, without holding it in memory.
//   curl -T some-file http://127.0.0.1:8080/
#include <vesk/AbstractServer.h>
#include <vesk/DataStream.h>
#include <vesk/HttpRequest.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonObject>

class UploadServer : public vesk::AbstractServer
{
public:
    bool newHttpConnection(vesk::HttpRequest* request) override
    {
        auto* file = new QFile(QStringLiteral("upload.bin"), request);
        if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            request->write(500, "cannot store\n", QStringLiteral("text/plain"));
            request->deleteLater();
            return true;
        }
        // The bytes that came with the head go first, the rest is read from the socket.
        vesk::DataStream* stream =
                request->createDataStreamFromClient(file, request->contentLength(), 1024 * 1024);
        connect(stream, &vesk::DataStream::signalDone, request, [request, file]() {
            file->close();
            request->write(200,
                           QJsonObject{ { QStringLiteral("stored"), request->contentLength() } });
            request->deleteLater();
        });
        return true;
    }
};

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const quint16 port = argc > 1 ? QByteArray(argv[1]).toUShort() : 8080;
    UploadServer server;
    if (!server.listen(qint16(port), QHostAddress::LocalHost))
        return 1;
    return app.exec();
}
