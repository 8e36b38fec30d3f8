// SPDX-License-Identifier: MIT
#ifndef VESK_INTERNAL_HTTPDATE_H
#define VESK_INTERNAL_HTTPDATE_H

#include <QByteArray>
#include <QObject>
#include <QString>

namespace vesk::internal {

/** @a secsSinceEpoch as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"). */
QByteArray httpDate(qint64 secsSinceEpoch);

/**
 * The server's clock for its Date headers: the current time as an IMF-fixdate, formatted once
 * per second however many responses go out in it. A child of the server.
 */
class HttpDate : public QObject
{
public:
    explicit HttpDate(QObject* parent);

    const QString& now();

private:
    qint64 mSecond;
    QString mText;
};

} // namespace vesk::internal

#endif // VESK_INTERNAL_HTTPDATE_H
