// SPDX-License-Identifier: MIT
#include "internal/OutgoingQueue.h"

#include <QTcpSocket>

#include <utility>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <sys/socket.h>
#endif

namespace vesk::internal {

// Gathers response bytes per plain TCP socket and sends them from one posted call, or sooner when
// a caller flushes one socket. A socket has at most one entry, so its parts leave in the order
// they were queued. Sending tries the kernel first and gives the remainder to the socket's own
// buffer; TLS sockets bypass the queue.
OutgoingQueue::OutgoingQueue(QObject* parent) : QObject(parent), mPosted(false) { }

void OutgoingQueue::queue(QTcpSocket* socket, const QByteArray& bytes)
{
    if (qobject_cast<QSslSocket*>(socket)) {
        socket->write(bytes);
        return;
    }
    for (Entry& entry : mEntries) {
        // The QPointer of a destroyed socket is null, so a new socket at the same address cannot
        // join its entry.
        if (entry.socket == socket) {
            entry.more.append(bytes);
            return;
        }
    }
    mEntries.push_back(Entry{ socket, bytes, {} });
    post();
}

void OutgoingQueue::post()
{
    if (mPosted)
        return;
    mPosted = true;
    QMetaObject::invokeMethod(this, &OutgoingQueue::flushAll, Qt::QueuedConnection);
}

void OutgoingQueue::flush(QTcpSocket* socket)
{
    for (auto it = mEntries.begin(); it != mEntries.end(); ++it) {
        if (it->socket == socket) {
            // The order between sockets does not matter.
            const Entry entry = std::move(*it);
            // The last entry fills the gap, which spares shifting the others; if this is the last,
            // popping it is enough.
            if (it != mEntries.end() - 1)
                *it = std::move(mEntries.back());
            mEntries.pop_back();
            send(entry);
            return;
        }
    }
}

qint64 OutgoingQueue::queuedBytes(const QTcpSocket* socket) const
{
    for (const Entry& entry : mEntries) {
        if (entry.socket == socket) {
            qint64 bytes = entry.first.size();
            for (const QByteArray& part : entry.more)
                bytes += part.size();
            return bytes;
        }
    }
    return 0;
}

void OutgoingQueue::flushAll()
{
    // Reset before sending, so that bytes queued meanwhile post another pass.
    mPosted = false;
    std::vector<Entry> entries = std::exchange(mEntries, std::move(mSpare));
    mEntries.clear();
    for (Entry& entry : entries) {
        // A socket that is gone has no reader left for its response.
        if (entry.socket)
            send(entry);
    }
    entries.clear();
    mSpare = std::move(entries);
}

void OutgoingQueue::send(const Entry& entry)
{
    QTcpSocket* socket = entry.socket;
    if (socket->state() != QAbstractSocket::ConnectedState)
        return;
    const qsizetype count = 1 + entry.more.size();
    const auto partAt = [&entry](qsizetype index) -> const QByteArray& {
        return index == 0 ? entry.first : entry.more.at(index - 1);
    };
    qsizetype part = 0;
    qsizetype sent = 0;
#ifdef Q_OS_UNIX
    const qintptr fd = socket->socketDescriptor();
    // Bytes already in the socket's buffer have to leave first; sending past them would reorder
    // the stream.
    if (fd >= 0 && socket->bytesToWrite() == 0) {
        while (part < count) {
            const QByteArray& bytes = partAt(part);
            const ssize_t n = ::send(int(fd), bytes.constData() + sent, size_t(bytes.size() - sent),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break; // full, or an error the socket meets on its own write below
            sent += n;
            if (sent == bytes.size()) {
                ++part;
                sent = 0;
            }
        }
    }
#endif
    // If the kernel took 120 bytes of parts of 100 and 50, part is 1 and sent is 20: the last 30
    // are written here.
    for (; part < count; ++part, sent = 0) {
        const QByteArray& bytes = partAt(part);
        socket->write(bytes.constData() + sent, bytes.size() - sent);
    }
}

} // namespace vesk::internal
