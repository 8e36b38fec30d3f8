// SPDX-License-Identifier: MIT
#ifndef VESK_INTERNAL_OUTGOING_H
#define VESK_INTERNAL_OUTGOING_H

#include <QIODevice>
#include <QSslSocket>

namespace vesk::internal {

// The bytes a device still holds for its peer. A TLS socket keeps the plaintext it has still to
// encrypt apart from the encrypted bytes it has still to send; both are still to leave.
inline qint64 bytesStillToSend(const QIODevice* device)
{
    qint64 queued = device->bytesToWrite();
    if (const auto* tls = qobject_cast<const QSslSocket*>(device))
        queued += tls->encryptedBytesToWrite();
    return queued;
}

} // namespace vesk::internal

#endif // VESK_INTERNAL_OUTGOING_H
