// SPDX-License-Identifier: MIT
// The server at the limits of its process: many idle connections, no file descriptors left.
#include "robustness.h"

#include <QDir>
#include <QTest>

#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>

using namespace vesk;
using namespace vesk::test;

namespace {

/** Restores the descriptor limit of the process when it goes out of scope. */
class DescriptorLimit
{
public:
    DescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &mSaved); }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &mSaved); }
    rlim_t soft() const { return mSaved.rlim_cur; }
    rlim_t hard() const { return mSaved.rlim_max; }
    bool setSoft(rlim_t value) const
    {
        rlimit limit = mSaved;
        limit.rlim_cur = value;
        return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }

private:
    rlimit mSaved{};
};

/** Closes the descriptors it holds when it goes out of scope. */
struct Descriptors
{
    ~Descriptors() { closeAll(); }
    void closeAll()
    {
        for (int fd : fds)
            ::close(fd);
        fds.clear();
    }
    std::vector<int> fds;
};

qint64 cpuMicroseconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000 + usage.ru_utime.tv_usec
            + usage.ru_stime.tv_usec;
}

int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd"))
                       .entryList(QDir::NoDotAndDotDot | QDir::System)
                       .size());
}

} // namespace

class tst_Resources : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void holdsManyIncompleteHeads();
    void survivesDescriptorExhaustion();
};

void tst_Resources::initTestCase()
{
    LibraryNoticeFilter::install();
}

// Proves: 1000 connections that never finish their head cost the server a bounded amount of
// memory each and do not stop it from answering another client; when they close, every request
// and socket object is released.
void tst_Resources::holdsManyIncompleteHeads()
{
    constexpr int connections = 1000;
    constexpr int batch = 40; // below the listen backlog: no SYN is dropped and retried
    DescriptorLimit limit;
    // Two descriptors per connection (client and server end), plus the process's own.
    const rlim_t needed = rlim_t(2 * connections + 256);
    if (limit.hard() != RLIM_INFINITY && limit.hard() < needed)
        QSKIP("the hard descriptor limit is too low for 1000 connections");
    if (limit.soft() != RLIM_INFINITY && limit.soft() < needed)
        QVERIFY(limit.setSoft(limit.hard()));

    QuietServer server(&answerOk);
    // Warm up allocator and Qt caches with a few complete exchanges.
    for (int i = 0; i < 20; ++i)
        QVERIFY(answeredOk(fetch(server.port(), okRequest)));
    QTRY_COMPARE(server.liveSockets(), 0);
    const qsizetype servedBefore = server.requests.size();
    const qint64 before = residentBytes();
    QVERIFY(before > 0);

    const QByteArray partial =
            "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + QByteArray(200, 'p');
    Descriptors clients;
    while (int(clients.fds.size()) < connections) {
        const int start = int(clients.fds.size());
        for (int i = 0; i < batch && start + i < connections; ++i) {
            const int fd = rawConnect(server.port());
            QVERIFY2(fd >= 0, strerror(errno));
            clients.fds.push_back(fd);
        }
        QTRY_COMPARE(server.liveRequests(), qsizetype(clients.fds.size()));
        for (int i = start; i < int(clients.fds.size()); ++i)
            QCOMPARE(::send(clients.fds[size_t(i)], partial.constData(), size_t(partial.size()),
                            MSG_NOSIGNAL),
                     ssize_t(partial.size()));
    }
    // Every connection's request has read its partial head: the Host field is complete.
    QVERIFY(waitUntil(
            [&server]() {
                const auto live = server.findChildren<HttpRequest*>();
                for (const HttpRequest* req : live) {
                    if (!req->hasRequestHeader(QStringLiteral("Host")))
                        return false;
                }
                return live.size() == connections;
            },
            10000));
    const qint64 held = residentBytes();
    const qint64 perConnection = (held - before) / connections;
    qInfo("resident: %lld KiB before, %lld KiB with %d idle connections: %lld bytes each",
          before / KiB, held / KiB, connections, perConnection);
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizer build keeps freed memory in quarantine, so only the plain build measures.
    QVERIFY2(perConnection < 64 * KiB, qPrintable(QString::number(perConnection)));
#endif

    QVERIFY(answeredOk(fetch(server.port(), okRequest)));
    QCOMPARE(server.requests.size(), servedBefore + 1);
    QCOMPARE(server.liveRequests(), qsizetype(connections));

    clients.closeAll();
    QTRY_COMPARE(server.liveRequests(), 0);
    QTRY_COMPARE(server.liveSockets(), 0);
    QCOMPARE(server.requests.size(), servedBefore + 1);
    qInfo("resident after they closed: %lld KiB", residentBytes() / KiB);
}

// Proves: when accept() fails for lack of descriptors, the server neither spins on the
// listening socket nor dies; it retries now and then and serves the waiting client as soon
// as a descriptor is free again.
void tst_Resources::survivesDescriptorExhaustion()
{
    QuietServer server(&answerOk);
    QVERIFY(answeredOk(fetch(server.port(), okRequest)));
    QTRY_COMPARE(server.liveSockets(), 0);

    // The client end exists before the limit bites; connect() needs no new descriptor.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    QVERIFY(client >= 0);
    Descriptors clientEnd;
    clientEnd.fds.push_back(client);
    DescriptorLimit limit;
    QVERIFY(limit.setSoft(rlim_t(openDescriptors() + 16)));
    Descriptors fillers;
    for (int i = 0; i < 64; ++i) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        fillers.fds.push_back(fd);
    }
    QVERIFY(::open("/dev/null", O_RDONLY) < 0);
    QCOMPARE(errno, EMFILE);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // The server sees the connection in its backlog and cannot take it.
    QTRY_VERIFY(!server.log->filter(QStringLiteral("accept failed")).isEmpty());
    QCOMPARE(::send(client, okRequest.constData(), size_t(okRequest.size()), MSG_NOSIGNAL),
             ssize_t(okRequest.size()));

    // Ten retries, but paced: at most one every 100 ms or so, and the loop mostly asleep.
    constexpr int retries = 10;
    server.log->clear();
    QElapsedTimer wall;
    wall.start();
    const qint64 cpuBefore = cpuMicroseconds();
    QTRY_VERIFY_WITH_TIMEOUT(server.log->filter(QStringLiteral("accept failed")).size() >= retries,
                             10000);
    const double share = double(cpuMicroseconds() - cpuBefore) / double(wall.nsecsElapsed() / 1000);
    const QStringList failures = server.log->filter(QStringLiteral("accept failed"));
    qInfo("CPU share while no descriptor is free: %.1f %%, %lld accept retries in %.1f s",
          share * 100, qint64(failures.size()), double(wall.elapsed()) / 1000);
    QVERIFY2(share < 0.3, qPrintable(QString::number(share)));
    QVERIFY2(wall.elapsed() >= (retries - 1) * 50, qPrintable(QString::number(wall.elapsed())));
    QCOMPARE(server.requests.size(), 1);

    fillers.closeAll();
    const QByteArray response = rawReadUntilClosed(client);
    QVERIFY2(answeredOk(response), response.constData());
    QCOMPARE(server.requests.size(), 2);
    QTRY_COMPARE(server.liveSockets(), 0);
}

VESK_TEST_MAIN(tst_Resources)
#include "tst_resources.moc"
