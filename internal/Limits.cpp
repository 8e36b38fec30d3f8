// SPDX-License-Identifier: MIT
#include "internal/Limits.h"

#include "internal/ReasonPhrase.h"

namespace vesk::internal {

// Maps a refused request to its status, a short reason text, and the full bytes of a plain-text
// answer that announces the close. The functions keep no state of their own.
int statusForParserError(http_errno error)
{
    switch (error) {
    case HPE_HEADER_OVERFLOW:
        return 431;
    case HPE_INVALID_VERSION:
        return 505;
    // HPE_OK lands here too, so call this only once parsing has failed.
    default:
        return 400;
    }
}

QString limitRefusal(int status)
{
    switch (status) {
    case 400:
        return QStringLiteral("malformed head");
    case 413:
        return QStringLiteral("Content-Length above maxBodyBytes");
    case 414:
        return QStringLiteral("target above maxTargetLength");
    case 431:
        return QStringLiteral("head above maxHeadBytes");
    case 505:
        return QStringLiteral("HTTP version other than 1.x");
    case 501:
        return QStringLiteral("method not implemented");
    default:
        return QStringLiteral("limit");
    }
}

QByteArray errorResponse(int status, const QString& date)
{
    const QLatin1String phrase = reasonPhrase(status);
    const QByteArray code = QByteArray::number(status);
    // With the phrase "Bad Request", status 400 gives "400 Bad Request\n", so Content-Length is
    // 16, newline included.
    const QByteArray body = code + ' ' + QByteArray(phrase.data(), phrase.size()) + '\n';
    // The line brings its own leading CRLF: an empty date then adds nothing, where a stray blank
    // line would end the head early.
    const QByteArray dateLine = date.isEmpty() ? QByteArray() : "\r\nDate: " + date.toLatin1();
    return "HTTP/1.1 " + code + ' ' + QByteArray(phrase.data(), phrase.size())
            + "\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size())
            + "\r\nContent-Type: text/plain; charset=utf-8" + dateLine + "\r\n\r\n" + body;
}

} // namespace vesk::internal
