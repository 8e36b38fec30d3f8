// SPDX-License-Identifier: MIT
#ifndef VESK_INTERNAL_GRACEFULCLOSE_H
#define VESK_INTERNAL_GRACEFULCLOSE_H

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>

class QAbstractSocket;
class QTcpSocket;
class QTimer;

namespace vesk {
class Logger;
} // namespace vesk

namespace vesk::internal {

/** How long the close of a refused connection may take at most, from the refusal. */
constexpr int briefCloseMsec = 1000;
/**
 * Refused connections of one client address, and of all together, that may be closing at once;
 * one beyond is aborted without an answer, so that refusals cost a flooding client's
 * neighbours nothing.
 */
constexpr int briefClosesPerAddress = 8;
constexpr int briefClosesTotal = 128;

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
    /**
     * The same for a connection refused before its head was read: its short answer is all it
     * gets, so it ends within briefCloseMsec of now, however the client trickles.
     */
    static void startBrief(QTcpSocket* socket);
    /**
     * For a socket closing with bytes still unsent: aborts it once @a stallMsec pass with none
     * leaving, so that a client that never reads does not keep it closing for good.
     */
    static void abortIfStalled(QTcpSocket* socket, int stallMsec, Logger* logger);
    /**
     * Aborts @a socket with a reset, so that the kernel drops what it still holds for the
     * client too: after a plain abort it would go on sending a full send buffer, as an orphan,
     * to a client that reads a byte now and then, for as long as that client likes.
     */
    static void reset(QAbstractSocket* socket);

private:
    GracefulClose(QTcpSocket* socket, int idle, int total, qint64 limit);

    void shutDownSending();
    void discard();
    void finish();

    // The base type: the socket's own destruction, which ends its connection, reaches finish()
    // when only its QAbstractSocket part is left.
    QPointer<QAbstractSocket> mSocket;
    const int mTotalMsec;
    const qint64 mDiscardLimit;
    QTimer* mIdle;
    QElapsedTimer mSince;
    qint64 mDiscarded;
    bool mShut;
};

} // namespace vesk::internal

#endif // VESK_INTERNAL_GRACEFULCLOSE_H
