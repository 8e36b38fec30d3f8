// SPDX-License-Identifier: MIT
// Several exchanges at once over one connection, through a second framing of the tests' own
// (support/MuxFraming) behind the unchanged HttpRequest API.
#include "testsupport.h"

#include "internal/Connection.h"
#include "internal/Listener.h"
#include "internal/ServerCore.h"
#include "tests/support/MuxFraming.h"

#include <vesk/DataStream.h>

#include <QBuffer>
#include <QHash>
#include <QPointer>
#include <QTimer>
#include <QtTest>

#include <memory>

using namespace vesk;
using vesk::test::MuxFraming;
using vesk::test::TestServer;

namespace {

// Puts @a server's connections accepted from now on on the multiplexing framing.
void multiplex(TestServer& server)
{
    auto* listener = server.findChild<internal::Listener*>();
    QVERIFY(listener && listener->core);
    listener->core->framingFactory = [](internal::Connection* connection) {
        return std::make_unique<MuxFraming>(connection);
    };
}

// The client's side: sends frames, and collects what each stream received until its end.
struct MuxClient
{
    QTcpSocket socket;
    QByteArray input;
    QHash<quint32, QByteArray> received;
    // Stream ids in the order their responses ended (a reset as its negated id).
    QList<qint64> ended;

    void open(quint32 id, const QByteArray& head) { socket.write(MuxFraming::frame(id, head)); }
    void send(quint32 id, const QByteArray& bytes) { socket.write(MuxFraming::frame(id, bytes)); }
    void end(quint32 id) { socket.write(MuxFraming::frame(id, QByteArray())); }

    void poll()
    {
        input += socket.readAll();
        for (;;) {
            const qsizetype lineEnd = input.indexOf('\n');
            if (lineEnd < 0)
                return;
            const QList<QByteArray> fields = input.left(lineEnd).split(' ');
            const quint32 id = fields.value(0).toUInt();
            const qint64 length = fields.value(1).toLongLong();
            const qint64 payload = std::max<qint64>(length, 0);
            if (input.size() < lineEnd + 1 + payload)
                return;
            if (length > 0)
                received[id] += input.mid(lineEnd + 1, qsizetype(payload));
            else
                ended.append(length == 0 ? qint64(id) : -qint64(id));
            input.remove(0, lineEnd + 1 + qsizetype(payload));
        }
    }
    bool hasEnded(qint64 id) const { return ended.contains(id); }

    // The body of a stream's response, after its head.
    QByteArray body(quint32 id) const
    {
        const QByteArray& all = received.value(id);
        const qsizetype headEnd = all.indexOf("\r\n\r\n");
        return headEnd < 0 ? QByteArray() : all.mid(headEnd + 4);
    }
    QByteArray statusLine(quint32 id) const
    {
        const QByteArray& all = received.value(id);
        return all.left(all.indexOf("\r\n"));
    }
};

QByteArray pattern(int size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(seed + (i * 7) % 61);
    return bytes;
}

} // namespace

class tst_Multiplex : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void carriesSeveralExchangesAtOnce();
    void endsEveryExchangeWhenClientLeaves();
};

// Five exchanges open at once on one socket: one answered later from a timer, one whose body a
// stream reads, one whose response a stream sends, one the application deletes in the middle of
// its body, one answered at once. They finish out of order and independently; once the client
// leaves, every request ends, those the application never deleted included.
void tst_Multiplex::carriesSeveralExchangesAtOnce()
{
    const QByteArray upload = pattern(100000, 'a');
    const QByteArray download = pattern(200000, 'A');
    qsizetype liveAtQuick = 0;
    bool dropped = false;
    QPointer<HttpRequest> late;
    TestServer server([&](HttpRequest* req) {
        const QString path = req->url().path();
        if (path == QLatin1String("/late")) {
            late = req;
        } else if (path == QLatin1String("/upload")) {
            auto* sink = new QBuffer(req);
            sink->open(QIODevice::WriteOnly);
            DataStream* stream = req->createDataStreamFromClient(sink, req->contentLength(), 4096);
            connect(stream, &DataStream::signalDone, req, [req, sink]() {
                req->write(200, sink->data(), QStringLiteral("application/octet-stream"));
                delete req;
            });
        } else if (path == QLatin1String("/download")) {
            auto* source = new QBuffer(req);
            source->setData(download);
            source->open(QIODevice::ReadOnly);
            req->createDataStreamToClient(200, QStringLiteral("application/octet-stream"), source,
                                          download.size(), 16384);
        } else if (path == QLatin1String("/drop")) {
            auto* sink = new QBuffer(req);
            sink->open(QIODevice::WriteOnly);
            req->createDataStreamFromClient(sink, req->contentLength(), 1024);
            const QPointer<HttpRequest> held(req);
            connect(sink, &QIODevice::bytesWritten, &server, [held, &dropped]() {
                QMetaObject::invokeMethod(
                        held,
                        [held, &dropped]() {
                            dropped = true;
                            delete held.data();
                        },
                        Qt::QueuedConnection);
            });
        } else if (path == QLatin1String("/quick")) {
            liveAtQuick = server.liveRequests();
            req->write(200, "quick", QStringLiteral("text/plain"));
            // The earlier exchange is answered from a timer once this one is.
            QTimer::singleShot(0, late, [late]() {
                late->write(200, "late", QStringLiteral("text/plain"));
                late->deleteLater();
            });
        }
    });
    multiplex(server);
    MuxClient client;
    QVERIFY(vesk::test::connectClient(client.socket, server.port()));
    connect(&client.socket, &QIODevice::readyRead, &client.socket, [&client]() { client.poll(); });

    client.open(1, "GET /late\r\n\r\n");
    client.end(1);
    client.open(2, "POST /upload\r\nContent-Length: 100000\r\n\r\n");
    client.open(3, "GET /download\r\n\r\n");
    client.end(3);
    client.open(4, "POST /drop\r\nContent-Length: 50000\r\n\r\n");
    client.open(5, "GET /quick\r\n\r\n");
    client.end(5);
    // The two bodies interleaved, the one to be dropped only begun.
    client.send(4, pattern(2048, 'x'));
    for (qsizetype at = 0; at < upload.size(); at += 8192)
        client.send(2, upload.mid(at, 8192));
    client.end(2);
    QTRY_VERIFY(client.hasEnded(-4));
    QVERIFY(dropped);
    // The rest of the dropped body reaches nobody, and harms no other stream.
    client.send(4, pattern(30000, 'y'));
    client.end(4);

    QTRY_VERIFY(client.hasEnded(1) && client.hasEnded(2) && client.hasEnded(3)
                && client.hasEnded(5));
    // All five were live at once when the last one was handed over.
    QCOMPARE(liveAtQuick, 5);
    // Out of order: the quick answer before the late one, and each stream its own.
    QVERIFY(client.ended.indexOf(5) < client.ended.indexOf(1));
    QCOMPARE(client.statusLine(1), QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(client.body(1), QByteArray("late"));
    QCOMPARE(client.body(2), upload);
    QCOMPARE(client.body(3), download);
    QCOMPARE(client.body(5), QByteArray("quick"));
    QVERIFY(!client.received.contains(4) || client.body(4).isEmpty());
    QCOMPARE(client.ended.size(), 5);

    // Two answered requests the application never deleted: they end with the connection.
    QCOMPARE(server.liveRequests(), 2);
    client.socket.disconnectFromHost();
    QTRY_COMPARE(server.liveRequests(), 0);
    QTRY_COMPARE(server.liveSockets(), 0);
}

// A client that leaves while three exchanges are in the middle of their bodies or wait for the
// application: every one of them ends, its streams and timers with it, and the socket goes.
void tst_Multiplex::endsEveryExchangeWhenClientLeaves()
{
    const QByteArray download = pattern(4 * 1024 * 1024, 'A');
    bool lateAnswered = false;
    QPointer<QTimer> lateTimer;
    TestServer server([&](HttpRequest* req) {
        const QString path = req->url().path();
        if (path == QLatin1String("/late")) {
            // Long enough never to fire however slow the machine: the timer must go with its
            // request, not run out.
            lateTimer = new QTimer(req);
            lateTimer->setSingleShot(true);
            QObject::connect(lateTimer, &QTimer::timeout, req, [req, &lateAnswered]() {
                lateAnswered = true;
                req->write(200, "late", QStringLiteral("text/plain"));
            });
            lateTimer->start(60000);
        } else if (path == QLatin1String("/upload")) {
            auto* sink = new QBuffer(req);
            sink->open(QIODevice::WriteOnly);
            req->createDataStreamFromClient(sink, req->contentLength(), 4096);
        } else if (path == QLatin1String("/download")) {
            auto* source = new QBuffer(req);
            source->setData(download);
            source->open(QIODevice::ReadOnly);
            req->createDataStreamToClient(200, QStringLiteral("application/octet-stream"), source,
                                          download.size(), 16384);
        }
    });
    multiplex(server);
    MuxClient client;
    QVERIFY(vesk::test::connectClient(client.socket, server.port()));
    client.open(1, "POST /upload\r\nContent-Length: 100000\r\n\r\n");
    client.send(1, pattern(5000, 'u'));
    client.open(2, "GET /download\r\n\r\n");
    client.end(2);
    client.open(3, "GET /late\r\n\r\n");
    client.end(3);
    QTRY_COMPARE(server.requests.size(), 3);
    QCOMPARE(server.liveRequests(), 3);
    client.socket.abort();
    QTRY_COMPARE(server.liveRequests(), 0);
    QTRY_COMPARE(server.liveSockets(), 0);
    QVERIFY(lateTimer.isNull());
    QVERIFY(!lateAnswered);
}

VESK_TEST_MAIN(tst_Multiplex)
#include "tst_multiplex.moc"
