// SPDX-License-Identifier: MIT
#ifndef VESK_INTERNAL_TCPCORK_H
#define VESK_INTERNAL_TCPCORK_H

#include <QPointer>
#include <QTcpSocket>

namespace vesk::internal {

// Holds back a TCP socket's partial segments while a body goes to the kernel in passes
// (TCP_CORK), so that each pass adds to the segment the last one left unfinished instead of
// sending it short: a 64 KiB sendfile() otherwise leaves a segment of a few dozen bytes behind
// on loopback, twice the packets and the peer's wake-ups for the same bytes. release() lets the
// held bytes go at once; without it the kernel sends them after 200 ms. The socket is uncorked
// at the latest when the cork is destroyed, and never once its descriptor belongs to another
// socket.
class TcpCork
{
public:
    // Corks @a socket on Linux if it is a connected TCP socket; otherwise holds nothing.
    explicit TcpCork(QTcpSocket* socket);
    ~TcpCork();

    void release();
    bool isHeld() const { return mHeld; }

private:
    Q_DISABLE_COPY_MOVE(TcpCork)

    QPointer<QTcpSocket> mSocket;
    qintptr mDescriptor;
    bool mHeld;
};

} // namespace vesk::internal

#endif // VESK_INTERNAL_TCPCORK_H
