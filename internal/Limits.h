// SPDX-License-Identifier: MIT
#ifndef VESK_INTERNAL_LIMITS_H
#define VESK_INTERNAL_LIMITS_H

#include <QByteArray>
#include <QString>

#include <http_parser.h>

namespace vesk::internal {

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

#endif // VESK_INTERNAL_LIMITS_H
