// SPDX-License-Identifier: MIT
// A server with one route per kind of response the library frames differently, for checking its
// bytes on the wire with a strict client-side parser (h11_check.py). It prints the port it
// listens on, then serves until killed.
//   conformance_server [default|keepalive|recommended]
#include <vesk/AbstractServer.h>
#include <vesk/DataStream.h>
#include <vesk/HttpRequest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QTextStream>

namespace {

// Answers each request by its path alone, in one of two ways. Responses whose bytes are at hand
// are written at once, and the request is deleted at the end of newHttpConnection(). Routes that
// wait for a body or a stream return early and leave the deletion to the signal that ends their
// work. main() turns the mode into settings before it listens, so the same routes can be checked
// under different server settings.
const QString kText = QStringLiteral("text/plain");

class ConformanceServer : public vesk::AbstractServer
{
public:
    bool newHttpConnection(vesk::HttpRequest* request) override
    {
        const QString path = request->url().path();
        if (path == QLatin1String("/hello")) {
            request->write(200, "hello world\n", kText);
        } else if (path == QLatin1String("/head")) {
            // 12 is the size of "hello world\n", 11 characters and the newline, so a HEAD request
            // is told the length of the body that another method gets.
            request->writeHead(200, kText, 12);
            if (request->method() != HTTP_HEAD)
                request->write(200, "hello world\n", kText);
        } else if (path == QLatin1String("/known") || path == QLatin1String("/unknown")) {
            stream(request, path == QLatin1String("/known"));
            return true;
        } else if (path == QLatin1String("/nocontent")) {
            // HTTP ends a 204 or a 304 at its head, so both routes pass an empty body.
            request->write(204, QByteArray(), kText);
        } else if (path == QLatin1String("/notmodified")) {
            request->write(304, QByteArray(), kText);
        } else if (path == QLatin1String("/cookies")) {
            // Cookies cannot be joined into one comma-separated line as other repeated headers
            // can, so both lines must reach the client.
            request->appendHeader(QStringLiteral("Set-Cookie"), QStringLiteral("a=1"));
            request->appendHeader(QStringLiteral("Set-Cookie"), QStringLiteral("b=2"));
            request->write(200, "two cookies\n", kText);
        } else if (path == QLatin1String("/echo")) {
            // Connected before readBody(), so that the body cannot be announced before anyone
            // listens.
            connect(request, &vesk::HttpRequest::signalBodyRead, request,
                    [request](const QByteArray& body) {
                        request->write(200, body, QStringLiteral("application/octet-stream"));
                        request->deleteLater();
                    });
            request->readBody(1024 * 1024);
            return true;
        } else if (path == QLatin1String("/upload")) {
            receive(request);
            return true;
        } else {
            request->write(404, "not found\n", kText);
        }
        request->deleteLater();
        return true;
    }

private:
    // 100 KiB in pieces of 16 KiB, of known or unknown length (chunked on HTTP/1.1).
    void stream(vesk::HttpRequest* request, bool known)
    {
        // A child of the request, so it lives as long as the stream reads from it. 102400 bytes
        // make six pieces of 16384 and a last one of 4096.
        auto* source = new QBuffer(request);
        source->setData(QByteArray(100 * 1024, 'x'));
        source->open(QIODevice::ReadOnly);
        vesk::DataStream* s =
                request->createDataStreamToClient(200, QStringLiteral("application/octet-stream"),
                                                  source, known ? source->size() : -1, 16 * 1024);
        // Success and failure both have to release the request, since newHttpConnection() has
        // already returned.
        connect(s, &vesk::DataStream::signalDone, request, &QObject::deleteLater);
        connect(s, &vesk::DataStream::signalFailed, request, &QObject::deleteLater);
    }

    // Any body, counted; the answer names its length.
    void receive(vesk::HttpRequest* request)
    {
        auto* sink = new QBuffer(request);
        sink->open(QIODevice::WriteOnly);
        // A chunked body carries no Content-Length; -1 then stands for an unknown length.
        const qint64 length = request->hasRequestHeader(QStringLiteral("Content-Length"))
                ? request->contentLength()
                : -1;
        vesk::DataStream* s = request->createDataStreamFromClient(sink, length, 16 * 1024);
        connect(s, &vesk::DataStream::signalDone, request, [request, sink] {
            // The sink is the request's child and still there. A body of 5 bytes is answered with
            // "5\n".
            request->write(200, QByteArray::number(sink->data().size()) + '\n', kText);
            request->deleteLater();
        });
        connect(s, &vesk::DataStream::signalFailed, request, &QObject::deleteLater);
    }
};

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray("default");
    vesk::ServerSettings settings;
    if (mode == "keepalive") {
        settings.keepAlive = true;
        settings.errorStatuses = true;
    } else if (mode == "recommended") {
        settings = vesk::ServerSettings::recommended();
    } else if (mode != "default") {
        qCritical("unknown mode %s", mode.constData());
        return 2;
    }
    settings.logLevel = vesk::LogLevel::Warning;
    ConformanceServer server;
    server.setSettings(settings);
    // Port 0 lets the system pick a free port, which is why it has to be printed.
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        qCritical("cannot listen");
        return 1;
    }
    // Qt::endl flushes, so a script reading a pipe gets the port before exec() blocks.
    QTextStream(stdout) << server.serverPort() << Qt::endl;
    return app.exec();
}
