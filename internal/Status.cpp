// SPDX-License-Identifier: MIT
#include "internal/Status.h"

#include <algorithm>
#include <iterator>

namespace vesk::internal {

namespace {

    // Turns status numbers into what the server sends or logs when it answers by itself. One
    // constant table holds the phrases; a lookup in it serves both outside callers and the builder
    // of complete error responses, which puts the phrase in the status line and again in the body.
    // Two switches stand apart from the table: one picks the status for a parser error, the other
    // words a refusal for the log. Nothing here keeps state between calls, so they can come in any
    // order.
    struct Phrase
    {
        int status;
        const char* text;
    };

    // Sorted by status, for the binary search below.
    constexpr Phrase phrases[] = {
        { 100, "Continue" },
        { 101, "Switching Protocols" },
        { 102, "Processing" },
        { 103, "Early Hints" },
        { 104, "Upload Resumption Supported" },
        { 200, "OK" },
        { 201, "Created" },
        { 202, "Accepted" },
        { 203, "Non-Authoritative Information" },
        { 204, "No Content" },
        { 205, "Reset Content" },
        { 206, "Partial Content" },
        { 207, "Multi-Status" },
        { 300, "Multiple Choices" },
        { 301, "Moved Permanently" },
        { 302, "Found" },
        { 303, "See Other" },
        { 304, "Not Modified" },
        { 305, "Use Proxy" },
        { 307, "Temporary Redirect" },
        { 308, "Permanent Redirect" },
        { 400, "Bad Request" },
        { 401, "Unauthorized" },
        { 402, "Payment Required" },
        { 403, "Forbidden" },
        { 404, "Not Found" },
        { 405, "Method Not Allowed" },
        { 406, "Not Acceptable" },
        { 407, "Proxy Authentication Required" },
        { 408, "Request Timeout" },
        { 409, "Conflict" },
        { 410, "Gone" },
        { 411, "Length Required" },
        { 412, "Precondition Failed" },
        { 413, "Content Too Large" },
        { 414, "URI Too Long" },
        { 415, "Unsupported Media Type" },
        { 416, "Range Not Satisfiable" },
        { 417, "Expectation Failed" },
        { 421, "Misdirected Request" },
        { 422, "Unprocessable Content" },
        // WebDAV (RFC 4918).
        { 423, "Locked" },
        { 424, "Failed Dependency" },
        { 425, "Too Early" },
        { 426, "Upgrade Required" },
        { 428, "Precondition Required" },
        { 429, "Too Many Requests" },
        { 431, "Request Header Fields Too Large" },
        { 451, "Unavailable For Legal Reasons" },
        { 500, "Internal Server Error" },
        { 501, "Not Implemented" },
        { 502, "Bad Gateway" },
        { 503, "Service Unavailable" },
        { 504, "Gateway Timeout" },
        { 505, "HTTP Version Not Supported" },
        { 507, "Insufficient Storage" },
        { 511, "Network Authentication Required" },
    };

} // namespace

QLatin1String reasonPhrase(int status)
{
    // Finds the first entry whose status is not below the one asked for, so an entry added out of
    // order could hide others. A gap lands on the next entry: 306 stops at 307, which the equality
    // test below rejects, and 599 runs to the end.
    const auto* it = std::lower_bound(std::begin(phrases), std::end(phrases), status,
                                      [](const Phrase& p, int s) { return p.status < s; });
    // The phrase is optional on the wire; an unknown status is better without one than with a
    // wrong one.
    if (it == std::end(phrases) || it->status != status)
        return QLatin1String("");
    // Points at a string literal, so the result stays valid for the life of the program without a
    // copy.
    return QLatin1String(it->text);
}

int statusForParserError(http_errno error)
{
    switch (error) {
    case HPE_HEADER_OVERFLOW:
        return 431;
    case HPE_INVALID_VERSION:
        return 505;
    // Also takes HPE_OK, so call this only once the parser has reported an error.
    default:
        return 400;
    }
}

// Covers more than statusForParserError() returns: 413, 414 and 501 have to come from other checks
// on the head.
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
    // For 404 this is "404 Not Found" and a newline, 14 bytes, which becomes the Content-Length.
    // An unknown status leaves just the number, a space and the newline.
    const QByteArray body = code + ' ' + QByteArray(phrase.data(), phrase.size()) + '\n';
    // The line break leads instead of trailing, so an empty date adds nothing and the blank line
    // that ends the head stays intact.
    const QByteArray dateLine = date.isEmpty() ? QByteArray() : "\r\nDate: " + date.toLatin1();
    return "HTTP/1.1 " + code + ' ' + QByteArray(phrase.data(), phrase.size())
            + "\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size())
            + "\r\nContent-Type: text/plain; charset=utf-8" + dateLine + "\r\n\r\n" + body;
}

} // namespace vesk::internal
