// SPDX-License-Identifier: MIT
#ifndef VESK_INTERNAL_STATUS_H
#define VESK_INTERNAL_STATUS_H

#include <QByteArray>
#include <QLatin1String>
#include <QString>

#include <http_parser.h>

namespace vesk::internal {

// Statuses and the responses the server sends by itself: reason phrases, the status that answers
// a refused head, and the canned refusals.

/** The standard reason phrase of @a status ("Not Found" for 404); empty for an unknown status. */
QLatin1String reasonPhrase(int status);

/** The status that answers a head http-parser refused with @a error: 431 or 505 where they fit. */
int statusForParserError(http_errno error);

/** What a limit that refused a head with @a status limits, for the log. */
QString limitRefusal(int status);

/**
 * A complete, short response for a status the server answers by itself: the status line with
 * its standard phrase, "Connection: close", a Date header when @a date is given, and the phrase
 * as a plain-text body.
 */
QByteArray errorResponse(int status, const QString& date = QString());

} // namespace vesk::internal

#endif // VESK_INTERNAL_STATUS_H
