// SPDX-License-Identifier: MIT
#ifndef VESK_TESTS_SUPPORT_STREAMACCESS_H
#define VESK_TESTS_SUPPORT_STREAMACCESS_H

#include <vesk/DataStream.h>

#include "internal/StreamFactory.h"

namespace vesk::internal {

/**
 * Makes a DataStream between any two devices, outside a request: the tests drive the pump
 * without HTTP through the factory the library's exchanges use.
 */
struct StreamAccess
{
    static DataStream* create(QIODevice* from, QIODevice* to, const QByteArray& prebody,
                              qint64 fileLength, qint64 bufferSize, LoggerFactory* factory,
                              QObject* parent)
    {
        return StreamFactory::create(from, to, prebody, fileLength, bufferSize, factory, parent);
    }
    // Paced by the devices instead of 1 ms steps, as with ServerSettings::pacedStreams.
    static void setPaced(DataStream* stream) { StreamFactory::setPaced(stream); }
};

} // namespace vesk::internal

#endif // VESK_TESTS_SUPPORT_STREAMACCESS_H
