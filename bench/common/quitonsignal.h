// SPDX-License-Identifier: MIT
#ifndef VESK_BENCH_QUITONSIGNAL_H
#define VESK_BENCH_QUITONSIGNAL_H

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

// Ends the event loop of the application on SIGTERM or SIGINT. The handler only writes one byte
// into a socket pair; the notifier on the other end quits the loop from inside the event loop.
class QuitOnSignal
{
public:
    QuitOnSignal()
    {
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds()) != 0)
            qFatal("socketpair failed");
        mNotifier = new QSocketNotifier(fds()[1], QSocketNotifier::Read, qApp);
        QObject::connect(mNotifier, &QSocketNotifier::activated, qApp, []() {
            char c = 0;
            if (::read(fds()[1], &c, 1) < 0)
                qWarning("reading the signal pipe failed");
            QCoreApplication::quit();
        });
        struct sigaction action = {};
        action.sa_handler = &QuitOnSignal::handle;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
        // A client that goes away mid-response must not end the server.
        ::signal(SIGPIPE, SIG_IGN);
    }

private:
    static int* fds()
    {
        static int pair[2] = { -1, -1 };
        return pair;
    }

    static void handle(int)
    {
        const char c = 1;
        [[maybe_unused]] const ssize_t n = ::write(fds()[0], &c, 1);
    }

    QSocketNotifier* mNotifier = nullptr;
};

#endif // VESK_BENCH_QUITONSIGNAL_H
