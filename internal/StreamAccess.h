// SPDX-License-Identifier: MIT
#ifndef VESK_INTERNAL_STREAMACCESS_H
#define VESK_INTERNAL_STREAMACCESS_H

#include <vesk/DataStream.h>

namespace vesk::internal {

/**
 * Makes a DataStream between any two devices, outside a request. Only HttpRequest creates
 * streams in the library; the library's own tests use this to drive the pump without HTTP.
 */
struct StreamAccess
{
    static DataStream* create(QIODevice* from, QIODevice* to, const QByteArray& prebody,
                              qint64 fileLength, qint64 bufferSize, LoggerFactory* factory,
                              QObject* parent)
    {
        return new DataStream(from, to, prebody, fileLength, size_t(bufferSize), factory, parent);
    }
    // Paced by the devices instead of 1 ms steps, as with ServerSettings::pacedStreams.
    static void setPaced(DataStream* stream) { stream->mHopMsec = 0; }
};

} // namespace vesk::internal

#endif // VESK_INTERNAL_STREAMACCESS_H
