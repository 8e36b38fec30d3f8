// SPDX-License-Identifier: MIT
#include "internal/FileSender.h"

#include <QFileDevice>
#include <QSslSocket>
#include <QTcpSocket>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vesk::internal {

FileSender::FileSender(int file, QTcpSocket* socket, qint64 offset)
    : mFile(file),
      mSocket(int(socket->socketDescriptor())),
      mOffset(offset),
      mKernelBytes(0),
      mError(0),
      mCork(socket)
{ }

FileSender* FileSender::create(QIODevice* from, QIODevice* to)
{
#ifdef Q_OS_LINUX
    auto* file = qobject_cast<QFileDevice*>(from);
    if (!file || !file->isOpen() || !file->isReadable() || file->isSequential()
        || file->handle() < 0)
        return nullptr;
    struct stat info;
    if (::fstat(file->handle(), &info) != 0 || !S_ISREG(info.st_mode))
        return nullptr;
    FileSender* sender = createForSocket(to);
    if (sender)
        sender->setFile(file->handle(), file->pos());
    return sender;
#else
    Q_UNUSED(from);
    Q_UNUSED(to);
    return nullptr;
#endif
}

FileSender* FileSender::createForSocket(QIODevice* to)
{
#ifdef Q_OS_LINUX
    static const bool disabled = qEnvironmentVariableIntValue("VESK_NO_SENDFILE") == 1;
    if (disabled)
        return nullptr;
    auto* socket = qobject_cast<QTcpSocket*>(to);
    // A TLS socket encrypts in user space: its bytes have to pass through it.
    if (!socket || qobject_cast<QSslSocket*>(to))
        return nullptr;
    if (socket->state() != QAbstractSocket::ConnectedState || socket->socketDescriptor() < 0)
        return nullptr;
    return new FileSender(-1, socket, 0);
#else
    Q_UNUSED(to);
    return nullptr;
#endif
}

void FileSender::setFile(int file, qint64 offset)
{
    mFile = file;
    mOffset = offset;
}

FileSender::Result FileSender::send(qint64 max, qint64* sent)
{
    *sent = 0;
#ifdef Q_OS_LINUX
    // sendfile() has no MSG_NOSIGNAL: a peer that has gone would raise SIGPIPE, which ends the
    // process by default. Blocked for the call, a SIGPIPE it raises is taken back unless one
    // was already pending. Only a thread that blocked SIGPIPE itself can have one pending: an
    // unblocked one is delivered before the thread runs on, so only then is there one to ask for.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &pipe, &before);
    bool pipePending = false;
    if (sigismember(&before, SIGPIPE) == 1) {
        sigset_t pending;
        sigpending(&pending);
        pipePending = sigismember(&pending, SIGPIPE) == 1;
    }
    Result result = Result::Sent;
    while (*sent < max) {
        off_t offset = off_t(mOffset);
        const ssize_t n = ::sendfile(mSocket, mFile, &offset, size_t(max - *sent));
        if (n > 0) {
            mOffset += n;
            mKernelBytes += n;
            *sent += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) {
            result = Result::SourceEnded;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            result = Result::Full;
        } else {
            mError = errno;
            result = Result::Failed;
            if (mError == EPIPE && !pipePending) {
                const timespec none{ 0, 0 };
                ::sigtimedwait(&pipe, nullptr, &none);
            }
        }
        break;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return result;
#else
    Q_UNUSED(max);
    return Result::Failed;
#endif
}

qint64 FileSender::readPiece(char* into, qint64 max)
{
#ifdef Q_OS_LINUX
    for (;;) {
        const ssize_t n = ::pread(mFile, into, size_t(max), off_t(mOffset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            mError = errno;
        if (n > 0)
            mOffset += n;
        return qint64(n);
    }
#else
    Q_UNUSED(into);
    Q_UNUSED(max);
    return -1;
#endif
}

} // namespace vesk::internal
