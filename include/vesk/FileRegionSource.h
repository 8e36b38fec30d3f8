// SPDX-License-Identifier: MIT
#ifndef VESK_FILEREGIONSOURCE_H
#define VESK_FILEREGIONSOURCE_H

#include <vesk/vesk_export.h>

#include <QtGlobal>

namespace vesk {

/**
 * A source whose bytes are, in places, the bytes of an open regular file: the entries of an
 * archive, a body put together from files and text. A QIODevice subclass that also derives
 * from this class lets a DataStream to a plain TCP socket hand those places to the kernel
 * (sendfile()) instead of reading them through the process, while the bytes between them are
 * read() as from any device. Over TLS, to any other target, or with VESK_NO_SENDFILE=1 in the
 * environment, the stream reads every byte and the device is used like any other.
 *
 * Before each step the stream asks nextFileRegion(). It reads no further than the region's
 * start, then sends bytes of the region itself and tells the device with skipFileRegion(), as
 * often as needed; it may also read() region bytes, for example a small piece when the socket
 * is full, so read() must give them too. bytesAvailable() counts a region's bytes as available.
 * A file that turns out shorter than its region is read through read() for the rest, so that
 * the device finds and reports it. The device is owned by whoever created it, as with any
 * source of a stream.
 */
class VESK_EXPORT FileRegionSource
{
public:
    /** Where the device's next bytes lie in a file. */
    struct Region
    {
        /** Bytes that read() gives before the region starts. */
        qint64 bytesBefore = 0;
        /** An open, readable descriptor of a regular file, owned by the device; -1 for none. */
        int fileDescriptor = -1;
        /** Where the region starts in the file. */
        qint64 offset = 0;
        /** The region's length; 0 when no region is known ahead. */
        qint64 length = 0;
    };

    virtual ~FileRegionSource();

    /**
     * The first region among the bytes not yet read, or one of length 0 if none is known yet
     * (read() gives what is ready). The descriptor stays open until the device has passed the
     * region or is closed.
     */
    virtual Region nextFileRegion() const = 0;
    /**
     * The reader sent the first @a bytes of nextFileRegion(), which started at once
     * (bytesBefore 0), by itself: the device moves past them as if read() had given them.
     * False if the device cannot go on, for example because the file changed; the device's
     * errorString() says why, and its read() fails from then on.
     */
    virtual bool skipFileRegion(qint64 bytes) = 0;

protected:
    FileRegionSource() = default;

private:
    Q_DISABLE_COPY_MOVE(FileRegionSource)
};

} // namespace vesk

#endif // VESK_FILEREGIONSOURCE_H
