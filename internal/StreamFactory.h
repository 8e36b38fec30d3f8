// SPDX-License-Identifier: MIT
#ifndef VESK_INTERNAL_STREAMFACTORY_H
#define VESK_INTERNAL_STREAMFACTORY_H

#include <vesk/DataStream.h>

namespace vesk::internal {

/** How a stream frames and paces what it moves. */
struct StreamOptions
{
    /** Fails the stream once more than this many bytes came (-1: no bound). */
    qint64 maxLength = -1;
    /** Writes what it moves as chunks, with the last chunk at its end. */
    bool chunkedOut = false;
    /** Moves the next chunk after this delay (0: a zero-delay step); -1 keeps the default. */
    int hopMsec = -1;
};

/**
 * The one way into a DataStream's private side: an exchange makes its streams here, sets how
 * each frames and paces its bytes, and fails those still running when it ends. Inline, since it
 * calls the stream's private members from the library and from its tests alike.
 */
struct StreamFactory
{
    static DataStream* create(QIODevice* from, QIODevice* to, const QByteArray& prebody,
                              qint64 fileLength, qint64 bufferSize, LoggerFactory* factory,
                              QObject* parent, const StreamOptions& options = StreamOptions())
    {
        auto* stream =
                new DataStream(from, to, prebody, fileLength, size_t(bufferSize), factory, parent);
        stream->configure(options.maxLength, options.chunkedOut, options.hopMsec);
        return stream;
    }

    /** Paces @a stream by its devices, with no delay between steps (ServerSettings::pacedStreams). */
    static void setPaced(DataStream* stream) { stream->pace(); }

    /** Fails @a stream with Failure::RequestEnded: its exchange is being destroyed. */
    static void endWithRequest(DataStream* stream) { stream->endWithRequest(); }
};

} // namespace vesk::internal

#endif // VESK_INTERNAL_STREAMFACTORY_H
