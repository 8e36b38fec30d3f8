// SPDX-License-Identifier: MIT
#ifndef VESK_ROBUSTNESS_H
#define VESK_ROBUSTNESS_H

#include "../testsupport.h"

#include <vesk/AbstractServer.h>
#include <vesk/HttpRequest.h>
#include <vesk/Logger.h>

#include <QFile>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QWebSocketServer>

#include <functional>
#include <memory>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vesk::test {

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;

/** A request every server of these suites answers with "ok" (see answerOk). */
inline const QByteArray okRequest = "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

/** Answers "ok" and ends the request: the handler of servers that only need to be alive. */
inline void answerOk(HttpRequest* request)
{
    request->write(200, QByteArrayLiteral("ok"), QStringLiteral("text/plain"));
    request->deleteLater();
}

inline bool answeredOk(const QByteArray& response)
{
    return response.startsWith("HTTP/1.1 200 OK\r\n") && response.endsWith("\r\n\r\nok");
}

/** Keeps only warnings and errors of its log: load tests make too many debug lines to keep. */
class QuietServer : public TestServer
{
public:
    explicit QuietServer(Handler handler = {}) : TestServer(std::move(handler), Log::Warnings) { }
};

/**
 * Keeps the two notices the library writes straight to the message log out of the test
 * output; every other message goes on to the test framework's handler.
 */
class LibraryNoticeFilter
{
public:
    static void install() { previous() = qInstallMessageHandler(&LibraryNoticeFilter::handle); }

private:
    static QtMessageHandler& previous()
    {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        if (text == QLatin1String("Client disconnected himself!!")
            || text.startsWith(QLatin1String("######################### SOCK")))
            return;
        if (previous())
            previous()(type, context, text);
    }
};

/**
 * Runs the event loop until @a condition holds or @a timeoutMsec pass, in small steps: loops of
 * many rounds would spend most of their time in the 50 ms steps of QTRY_VERIFY.
 */
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMsec = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMsec)
            return false;
        QTest::qWait(2);
    }
    return true;
}

/** The next close() of @a fd sends a reset instead of a FIN. */
inline bool setLingerZero(qintptr fd)
{
    linger option{};
    option.l_onoff = 1;
    option.l_linger = 0;
    return ::setsockopt(int(fd), SOL_SOCKET, SO_LINGER, &option, sizeof option) == 0;
}

/** A non-blocking TCP socket connecting to 127.0.0.1:@a port; -1 on failure. */
inline int rawConnect(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/** Reads @a fd (non-blocking) until the peer closes it or @a timeoutMsec pass. */
inline QByteArray rawReadUntilClosed(int fd, int timeoutMsec = 5000)
{
    QByteArray all;
    QElapsedTimer timer;
    timer.start();
    char buffer[4096];
    while (timer.elapsed() < timeoutMsec) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            all.append(buffer, qsizetype(n));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            break;
        QTest::qWait(5);
    }
    return all;
}

/** The resident set size of this process in bytes, from /proc/self/status. */
inline qint64 residentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}

/** One request on a fresh connection; returns everything the server sent until it closed. */
inline QByteArray fetch(quint16 port, const QByteArray& request)
{
    QTcpSocket client;
    if (!connectClient(client, port))
        return QByteArray();
    client.write(request);
    return readUntilClosed(client);
}

} // namespace vesk::test

#endif // VESK_ROBUSTNESS_H
