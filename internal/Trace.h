// SPDX-License-Identifier: MIT
#ifndef VESK_INTERNAL_TRACE_H
#define VESK_INTERNAL_TRACE_H

#include <vesk/Logger.h>

#include <QScopedPointer>

namespace vesk {

// What the trace macros ask of their first argument: whether a level passes, and then the
// Logger that writes it. An owner whose Logger is made on its first line (HttpRequest) answers
// the first without making it.
inline bool traceEnabled(const Logger* logger, LogLevel level)
{
    return logger->isEnabled(level);
}
inline Logger* traceLogger(Logger* logger)
{
    return logger;
}
inline bool traceEnabled(const QScopedPointer<Logger>& logger, LogLevel level)
{
    return logger->isEnabled(level);
}
inline Logger* traceLogger(const QScopedPointer<Logger>& logger)
{
    return logger.data();
}

} // namespace vesk

// The library's trace is a line per step; formatting one costs more than the step itself. These
// evaluate their text only when the logger's threshold lets the level through, so a server that
// keeps warnings and errors spends nothing on its debug lines.
#define VESK_DEBUG(logger, text)                                                                   \
    do {                                                                                           \
        auto&& veskLog_ = (logger);                                                                \
        if (traceEnabled(veskLog_, ::vesk::LogLevel::Debug))                                       \
            traceLogger(veskLog_)->debug(text);                                                    \
    } while (false)

#define VESK_WARNING(logger, text)                                                                 \
    do {                                                                                           \
        auto&& veskLog_ = (logger);                                                                \
        if (traceEnabled(veskLog_, ::vesk::LogLevel::Warning))                                     \
            traceLogger(veskLog_)->warning(text);                                                  \
    } while (false)

#define VESK_ERROR(logger, text)                                                                   \
    do {                                                                                           \
        auto&& veskLog_ = (logger);                                                                \
        if (traceEnabled(veskLog_, ::vesk::LogLevel::Error))                                       \
            traceLogger(veskLog_)->error(text);                                                    \
    } while (false)

#endif // VESK_INTERNAL_TRACE_H
