// SPDX-License-Identifier: MIT
#ifndef VESK_INTERNAL_FILESENDER_H
#define VESK_INTERNAL_FILESENDER_H

#include "internal/TcpCork.h"

#include <QtGlobal>

class QIODevice;

namespace vesk::internal {

// The most a paced stream moves in one pass of the event loop, either way. A pass that copies
// or sends 256 KiB takes about 60-100 µs here, the time of a handful of small requests: other
// connections are served between the passes of a fast transfer instead of waiting for it,
// while the per-pass cost (one wake-up, a few system calls) stays small against the bytes
// moved. It is also well below the kernel's socket buffer on loopback (several MiB), so one
// pass rarely fills it.
constexpr qint64 passBudgetBytes = 256 * 1024;
// The same for sendfile(), which costs less per byte on average but more in its slowest calls:
// beside a download on loopback, /hello's p99 on 4 kept connections was about 2.3× its idle
// figure with 64 KiB a pass and 7× with 256 KiB, with no loss in the download's rate that the
// runs could tell. 64 KiB is one round of the kernel's splice pipe (16 pages).
constexpr qint64 sendPassBytes = 64 * 1024;

// Hands a regular file's bytes to a plain TCP socket with sendfile(), without copying them
// through user space. It never reads the file through its QFile, so the file's own position and
// buffer stay as they were; the stream sets the position at its end.
class FileSender
{
public:
    enum class Result {
        Sent, // everything asked for went
        Full, // the socket took what it could and would block now
        SourceEnded, // the file ends before the offset: it shrank
        Failed, // the socket refused: error() says why
    };

    // A sender for @a from to @a to if both allow it (a regular open file with a descriptor, a
    // connected plain TCP socket), on a system with sendfile(); otherwise nullptr. The file's
    // bytes are sent from its current position. VESK_NO_SENDFILE=1 in the environment turns it
    // off, to compare with the copying path.
    static FileSender* create(QIODevice* from, QIODevice* to);
    // A sender to @a to for files named later with setFile(), if @a to allows it as for create();
    // otherwise nullptr.
    static FileSender* createForSocket(QIODevice* to);
    // Sends from the regular file @a file, from @a offset on.
    void setFile(int file, qint64 offset);

    // Sends up to @a max bytes from the current offset; @a sent gets how many went.
    Result send(qint64 max, qint64* sent);
    // Reads up to @a max bytes from the current offset into @a into, moving the offset past them:
    // the bytes the stream writes through the socket itself. 0 at the end of the file, -1 on an
    // error.
    qint64 readPiece(char* into, qint64 max);

    qint64 offset() const { return mOffset; }
    int fileDescriptor() const { return mFile; }
    int error() const { return mError; }
    // Bytes the kernel sent from the file.
    qint64 kernelBytes() const { return mKernelBytes; }
    // Sends what the socket holds back while the body goes out (see TcpCork): at the end of the
    // body, so that its last bytes and the next response leave at once.
    void releaseSocket() { mCork.release(); }

private:
    FileSender(int file, QTcpSocket* socket, qint64 offset);

    int mFile;
    int mSocket;
    qint64 mOffset;
    qint64 mKernelBytes;
    int mError;
    TcpCork mCork;
};

} // namespace vesk::internal

#endif // VESK_INTERNAL_FILESENDER_H
