// SPDX-License-Identifier: MIT
#include "internal/Limits.h"

#include "internal/ReasonPhrase.h"

namespace vesk::internal {

int statusForParserError(http_errno error)
{
    switch (error) {
    case HPE_HEADER_OVERFLOW:
        return 431;
    case HPE_INVALID_VERSION:
        return 505;
    default:
        return 400;
    }
}

QByteArray errorResponse(int status)
{
    const QLatin1String phrase = reasonPhrase(status);
    const QByteArray code = QByteArray::number(status);
    const QByteArray body = code + ' ' + QByteArray(phrase.data(), phrase.size()) + '\n';
    return "HTTP/1.1 " + code + ' ' + QByteArray(phrase.data(), phrase.size())
            + "\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size())
            + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

} // namespace vesk::internal
