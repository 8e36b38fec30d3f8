// SPDX-License-Identifier: MIT
#include "internal/PassBudget.h"

#include "internal/FileSender.h"

#include <QAbstractEventDispatcher>

#include <algorithm>

#ifdef Q_OS_LINUX
#include <vesk/EventDispatcher.h>
#endif

namespace vesk::internal {

// Sizes one step of a paced stream by how quiet the current thread's event loop has been.
qint64 sendPassBudget()
{
#ifdef Q_OS_LINUX
    const auto* epoll = qobject_cast<const EventDispatcher*>(QAbstractEventDispatcher::instance());
    if (epoll) {
        qint64 budget = sendPassBytes;
        // Three quiet passes double twice, to at most four times sendPassBytes; stopping at the
        // ceiling also prevents overflow.
        for (int quiet = epoll->quietPasses(); quiet > 1 && budget < quietSendPassBytes; --quiet)
            budget *= 2;
        return std::min(budget, quietSendPassBytes);
    }
#endif
    return sendPassBytes;
}

} // namespace vesk::internal
