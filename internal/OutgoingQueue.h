// SPDX-License-Identifier: MIT
#ifndef VESK_INTERNAL_OUTGOINGQUEUE_H
#define VESK_INTERNAL_OUTGOINGQUEUE_H

#include <QByteArray>
#include <QIODevice>
#include <QObject>
#include <QPointer>
#include <QSslSocket>

#include <vector>

class QTcpSocket;

namespace vesk::internal {

// The bytes a device still holds for its peer. A TLS socket keeps the plaintext it has still to
// encrypt apart from the encrypted bytes it has still to send; both are still to leave.
inline qint64 bytesStillToSend(const QIODevice* device)
{
    qint64 queued = device->bytesToWrite();
    if (const auto* tls = qobject_cast<const QSslSocket*>(device))
        queued += tls->encryptedBytesToWrite();
    return queued;
}

// Complete responses of a server's connections, sent together once the event loop has handled
// what it was woken for.
//
// QAbstractSocket::write() buffers and arms the socket's write notifier; the next pass of the
// event loop sends and disarms it. With GLib's dispatcher arming and disarming each wake the
// loop, two wake-ups for every response. Sent from here, a plain TCP socket with nothing of its
// own queued hands the bytes to the kernel at once, and one posted call sends the responses of
// every connection served in that pass: the clients, woken by their answers in one burst, find
// them together. What the kernel does not take goes to the socket's own buffer, in order.
// Bytes the kernel took here raise no bytesWritten(). TLS sockets write through Qt at once.
//
// Nothing waits here for the application: a connection that ends after its response flushes
// it and closes at once.
//
// A queued response stays in order only while everything else written to its socket comes
// after a flush(): a stream, an interim response, a close or a hand-over flushes first.
class OutgoingQueue : public QObject
{
public:
    explicit OutgoingQueue(QObject* parent);

    // Queues @a bytes, the whole or the last part of a response, behind what @a socket has
    // queued here already.
    void queue(QTcpSocket* socket, const QByteArray& bytes);
    // Sends what is queued for @a socket now.
    void flush(QTcpSocket* socket);
    // The bytes queued here for @a socket, not yet handed to it.
    qint64 queuedBytes(const QTcpSocket* socket) const;

private:
    // Nearly always a single response: it needs no list of its own.
    struct Entry
    {
        QPointer<QTcpSocket> socket;
        QByteArray first;
        QByteArrayList more;
    };

    void post();
    void flushAll();
    static void send(const Entry& entry);

    std::vector<Entry> mEntries;
    // The storage of the entries sent last time, kept for the next pass.
    std::vector<Entry> mSpare;
    bool mPosted;
};

} // namespace vesk::internal

#endif // VESK_INTERNAL_OUTGOINGQUEUE_H
