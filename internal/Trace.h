// SPDX-License-Identifier: MIT
#ifndef VESK_INTERNAL_TRACE_H
#define VESK_INTERNAL_TRACE_H

#include <vesk/Logger.h>

// The library's trace is a line per step; formatting one costs more than the step itself. These
// evaluate their text only when the logger's threshold lets the level through, so a server that
// keeps warnings and errors spends nothing on its debug lines.
#define VESK_DEBUG(logger, text)                                                                   \
    do {                                                                                           \
        ::vesk::Logger* const veskLogger_ = &*(logger);                                            \
        if (veskLogger_->isEnabled(::vesk::LogLevel::Debug))                                       \
            veskLogger_->debug(text);                                                              \
    } while (false)

#define VESK_WARNING(logger, text)                                                                 \
    do {                                                                                           \
        ::vesk::Logger* const veskLogger_ = &*(logger);                                            \
        if (veskLogger_->isEnabled(::vesk::LogLevel::Warning))                                     \
            veskLogger_->warning(text);                                                            \
    } while (false)

#define VESK_ERROR(logger, text)                                                                   \
    do {                                                                                           \
        ::vesk::Logger* const veskLogger_ = &*(logger);                                            \
        if (veskLogger_->isEnabled(::vesk::LogLevel::Error))                                       \
            veskLogger_->error(text);                                                              \
    } while (false)

#endif // VESK_INTERNAL_TRACE_H
