// SPDX-License-Identifier: MIT
// Serves a page over HTTP and echoes WebSocket messages on the same port.
//   curl http://127.0.0.1:8080/     (then open it in a browser and watch the echo)
#include <vesk/AbstractServer.h>
#include <vesk/HttpRequest.h>

#include <QCoreApplication>
#include <QWebSocket>
#include <QWebSocketServer>

namespace {

const char page[] = R"(<!doctype html><title>echo</title><pre id="log"></pre><script>
const ws = new WebSocket(`ws://${location.host}/ws`);
ws.onopen = () => ws.send("hello over the HTTP port");
ws.onmessage = (e) => { document.getElementById("log").textContent += e.data + "\n"; };
</script>)";

} // namespace

class EchoServer : public vesk::AbstractServer
{
public:
    EchoServer()
    {
        connect(&mWebSockets, &QWebSocketServer::newConnection, this, [this]() {
            while (QWebSocket* ws = mWebSockets.nextPendingConnection()) {
                connect(ws, &QWebSocket::textMessageReceived, ws,
                        [ws](const QString& text) { ws->sendTextMessage(text); });
                connect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
            }
        });
    }

    bool newHttpConnection(vesk::HttpRequest* request) override
    {
        request->write(200, page, QStringLiteral("text/html; charset=utf-8"));
        request->deleteLater();
        return true;
    }

    // Requests with "Upgrade: websocket" arrive here instead of newHttpConnection().
    QWebSocketServer* webSocketServer() const override { return &mWebSockets; }

private:
    mutable QWebSocketServer mWebSockets{ QStringLiteral("echo"), QWebSocketServer::NonSecureMode };
};

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const quint16 port = argc > 1 ? QByteArray(argv[1]).toUShort() : 8080;
    EchoServer server;
    if (!server.listen(QHostAddress::LocalHost, port))
        return 1;
    qInfo("listening on http://127.0.0.1:%u/", server.serverPort());
    return app.exec();
}
