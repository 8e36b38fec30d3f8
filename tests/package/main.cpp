// SPDX-License-Identifier: MIT
// Serves one request to itself through the installed library, on its event dispatcher where
// there is one, and checks the answer.
#include <vesk/AbstractServer.h>
#include <vesk/HttpRequest.h>

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

// The epoll dispatcher is installed on Linux only.
#ifdef Q_OS_LINUX
#include <vesk/EventDispatcher.h>
#endif

class Server : public vesk::AbstractServer
{
public:
    bool newHttpConnection(vesk::HttpRequest* request) override
    {
        request->write(200, "installed", QStringLiteral("text/plain"));
        request->deleteLater();
        return true;
    }
};

int main(int argc, char* argv[])
{
#ifdef Q_OS_LINUX
    QCoreApplication::setEventDispatcher(new vesk::EventDispatcher);
#endif
    QCoreApplication app(argc, argv);
    Server server;
    if (!server.listen(0, QHostAddress::LocalHost))
        return 2;
    const quint16 port =
            server.findChild<QTcpServer*>(QString(), Qt::FindDirectChildrenOnly)->serverPort();
    QTcpSocket client;
    QByteArray answer;
    QObject::connect(&client, &QTcpSocket::readyRead, &app, [&]() { answer += client.readAll(); });
    QObject::connect(&client, &QTcpSocket::disconnected, &app, &QCoreApplication::quit);
    QTimer::singleShot(5000, &app, &QCoreApplication::quit);
    client.connectToHost(QHostAddress::LocalHost, port);
    client.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    app.exec();
    const bool ok =
            answer.startsWith("HTTP/1.1 200 OK\r\n") && answer.endsWith("\r\n\r\ninstalled");
    return ok ? 0 : 1;
}
