// SPDX-License-Identifier: MIT
#ifndef VESK_INTERNAL_PASSBUDGET_H
#define VESK_INTERNAL_PASSBUDGET_H

#include <QtGlobal>

namespace vesk::internal {

// What a paced sendfile() stream sends in a pass of the event loop in which nothing else waits:
// each pass costs a wake-up and a few system calls whatever it moves, so eight downloads alone on
// a loop moved about 1.5 times as much at 512 KiB a pass as at 64 KiB, for two thirds of the
// server's time a byte. Larger passes gained nothing more, and at 2 MiB the sockets' buffers
// fill and the streams wait on them.
constexpr qint64 quietSendPassBytes = 512 * 1024;

// The bytes a paced sendfile() stream may send in the current pass of its thread's loop. On
// vesk::EventDispatcher the budget doubles from sendPassBytes with each pass in a row past the
// first that delivered no socket notifier and no timer, up to quietSendPassBytes: the loop
// served nothing but posted steps then, and one quiet pass among busy ones (a client that has
// not sent its next request yet) does not make the others wait for a long step. Any
// delivery brings it back to sendPassBytes. Other dispatchers do not tell what they delivered:
// their streams keep sendPassBytes.
qint64 sendPassBudget();

} // namespace vesk::internal

#endif // VESK_INTERNAL_PASSBUDGET_H
