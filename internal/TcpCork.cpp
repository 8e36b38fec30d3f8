// SPDX-License-Identifier: MIT
#include "internal/TcpCork.h"

#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace vesk::internal {

namespace {

    bool setCork(qintptr descriptor, bool on)
    {
#ifdef Q_OS_LINUX
        const int value = on ? 1 : 0;
        return ::setsockopt(int(descriptor), IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0;
#else
        Q_UNUSED(descriptor);
        Q_UNUSED(on);
        return false;
#endif
    }

} // namespace

TcpCork::TcpCork(QTcpSocket* socket) : mSocket(socket), mDescriptor(-1), mHeld(false)
{
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return;
    mDescriptor = socket->socketDescriptor();
    mHeld = mDescriptor >= 0 && setCork(mDescriptor, true);
}

TcpCork::~TcpCork()
{
    release();
}

void TcpCork::release()
{
    if (!mHeld)
        return;
    mHeld = false;
    // A socket that has closed may have left its number to another descriptor by now.
    if (mSocket && mSocket->socketDescriptor() == mDescriptor)
        setCork(mDescriptor, false);
}

} // namespace vesk::internal
