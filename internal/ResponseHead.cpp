// SPDX-License-Identifier: MIT
#include "internal/ResponseHead.h"

#include <vesk/HttpRequest.h>

#include "internal/Exchange.h"
#include "internal/Status.h"
#include "internal/Trace.h"

#include <algorithm>
#include <iterator>

namespace vesk::internal {

// Writes the text of HTTP/1.1 response heads through HeadWriter: status lines, whole interim
// heads, and the header lines of other responses. writeStatusLine() and writeHeaders() append to
// what the caller's array already holds, so the status line has to come first, and neither adds
// the empty line that ends a head. informationalHead() builds a complete head by itself. Header
// names and values given as strings go through appendSafe(), so that they cannot break out of
// their line.
void writeStatusLine(QByteArray& out, int status, bool reasonPhrases)
{
    // Without phrases even a 404 reads "HTTP/1.1 404 OK"; the number alone tells the outcome.
    const QLatin1String phrase = reasonPhrases ? reasonPhrase(status) : QLatin1String("OK");
    HeadWriter head(out);
    head.append(QLatin1String("HTTP/1.1 "));
    head.appendNumber(status);
    head.append(" ", 1);
    head.append(phrase);
    head.append("\r\n", 2);
}

// Its own phrase whatever ServerSettings::reasonPhrases says: "100 OK" would read oddly.
QByteArray informationalHead(int status, const QList<std::pair<QString, QString>>& headers)
{
    QByteArray bytes;
    HeadWriter head(bytes);
    head.append(QLatin1String("HTTP/1.1 "));
    head.appendNumber(status);
    head.append(" ", 1);
    head.append(reasonPhrase(status));
    head.append("\r\n", 2);
    for (const auto& [name, value] : headers) {
        head.appendSafe(name);
        head.append(": ", 2);
        head.appendSafe(value);
        head.append("\r\n", 2);
    }
    head.append("\r\n", 2);
    return bytes;
}

// The application's headers and the library's own, in the order of their names (as the
// application's map keeps them).
void writeHeaders(QByteArray& out, const ExchangeState& exchange, const OwnHeader* own,
                  int ownCount)
{
    HttpRequest* q = exchange.q;
    // Asked once for the whole head; when it is false, no line is converted for the log.
    const bool tracing = traceEnabled(q, LogLevel::Debug);
    QString logged;
    {
        HeadWriter head(out);
        // Ends the line that starts at @a lineStart, its value at @a valueStart, and traces it.
        const auto endLine = [&](qsizetype lineStart, qsizetype valueStart, bool redacted) {
            head.append("\r\n", 2);
            if (tracing && redacted) {
                // Lines are remembered as offsets, since an append may move the storage. For a
                // redacted header only the name and ": " are copied, so its value never enters the
                // log text.
                logged += QString::fromUtf8(head.at(lineStart), valueStart - lineStart);
                logged += QLatin1String("<redacted>\r\n");
            } else if (tracing) {
                logged += QString::fromUtf8(head.at(lineStart), head.size() - lineStart);
            }
        };
        const auto writeOwn = [&](const OwnHeader& header) {
            // Nothing is written, but the name still takes part in the merge below, which drops
            // the application's header of that name.
            if (header.kind == OwnHeader::Kind::Omitted)
                return;
            const qsizetype lineStart = head.size();
            head.append(header.name);
            head.append(": ", 2);
            const qsizetype valueStart = head.size();
            if (header.kind == OwnHeader::Kind::Text)
                head.appendSafe(header.text);
            else
                head.appendNumber(header.number);
            endLine(lineStart, valueStart, false);
        };
        int next = 0;
        for (auto it = exchange.headers.cbegin(); it != exchange.headers.cend(); ++it) {
            // Merges two sorted lists. With own Content-Length and Date against the application's
            // Content-Type, Date and X-A, Content-Length goes before Content-Type, the
            // application's Date is skipped, and the own Date is written on reaching X-A. An
            // unsorted own list would break both the order and the replacement.
            while (next < ownCount && it.key().compare(own[next].name) > 0)
                writeOwn(own[next++]);
            if (next < ownCount && it.key().compare(own[next].name) == 0)
                continue; // the library's value replaces it
            const qsizetype lineStart = head.size();
            head.appendSafe(it.key());
            head.append(": ", 2);
            const qsizetype valueStart = head.size();
            head.appendSafe(it.value());
            endLine(lineStart, valueStart, exchange.isRedacted(it.key()));
        }
        // Own headers that sort after the application's last one, or replace it, are still due.
        while (next < ownCount)
            writeOwn(own[next++]);
        // A second framing or connection field would let the client read another response.
        static const QLatin1String ownNames[] = {
            QLatin1String("Connection"), QLatin1String("Content-Length"),
            QLatin1String("Content-Type"), QLatin1String("Date"), QLatin1String("Transfer-Encoding")
        };
        for (const auto& [name, value] : std::as_const(exchange.appendedHeaders)) {
            // These names are dropped even when own holds no such header this time; trimming and
            // ignoring case also catches " content-length".
            const bool own = std::any_of(
                    std::begin(ownNames), std::end(ownNames), [&name = name](QLatin1String o) {
                        return name.trimmed().compare(o, Qt::CaseInsensitive) == 0;
                    });
            if (own)
                continue;
            const qsizetype lineStart = head.size();
            head.appendSafe(name);
            head.append(": ", 2);
            const qsizetype valueStart = head.size();
            head.appendSafe(value);
            endLine(lineStart, valueStart, exchange.isRedacted(name));
        }
    }
    VESK_DEBUG(q, QStringLiteral("write to client: headers = %1").arg(logged));
}

} // namespace vesk::internal
