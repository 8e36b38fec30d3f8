// SPDX-License-Identifier: MIT
#ifndef VESK_INTERNAL_GRACEFULCLOSE_H
#define VESK_INTERNAL_GRACEFULCLOSE_H

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>

class QAbstractSocket;
class QTcpSocket;
class QTimer;

namespace vesk::internal {

/**
 * Ends a connection whose client may still be sending. Closing a socket with unread bytes makes
 * the kernel reset the connection, and a reset destroys a response the client has not read yet
 * (an early 413, or any answer to an upload that was not read). This sends what the socket still
 * queues, shuts the sending side, reads and drops what the client still sends for a bounded time
 * and amount, and closes once the client has closed too. It is a child of the socket and deletes
 * the socket, and so itself, at the end.
 */
class GracefulClose : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GracefulClose)

public:
    /** Takes over @a socket: nothing else may read, write or delete it afterwards. */
    static void start(QTcpSocket* socket);

private:
    explicit GracefulClose(QTcpSocket* socket);

    void shutDownSending();
    void discard();
    void finish();

    // The base type: the socket's own destruction, which ends its connection, reaches finish()
    // when only its QAbstractSocket part is left.
    QPointer<QAbstractSocket> mSocket;
    QTimer* mIdle;
    QElapsedTimer mSince;
    qint64 mDiscarded;
    bool mShut;
};

} // namespace vesk::internal

#endif // VESK_INTERNAL_GRACEFULCLOSE_H
