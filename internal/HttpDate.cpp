// SPDX-License-Identifier: MIT
#include "internal/HttpDate.h"

#include <QDateTime>

#include <cstdio>

namespace vesk::internal {

// By hand rather than through QDateTime::toString(), whose day and month names follow the
// locale: the format's names are English whatever the locale.
QByteArray httpDate(qint64 secsSinceEpoch)
{
    static constexpr const char* days[] = { "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun" };
    static constexpr const char* months[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    const QDateTime time = QDateTime::fromSecsSinceEpoch(secsSinceEpoch, Qt::UTC);
    const QDate date = time.date();
    const QTime clock = time.time();
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                days[date.dayOfWeek() - 1], date.day(), months[date.month() - 1],
                                date.year(), clock.hour(), clock.minute(), clock.second());
    return QByteArray(text, n);
}

HttpDate::HttpDate(QObject* parent) : QObject(parent), mSecond(-1) { }

const QString& HttpDate::now()
{
    const qint64 second = QDateTime::currentSecsSinceEpoch();
    if (second != mSecond) {
        mSecond = second;
        mText = QString::fromLatin1(httpDate(second));
    }
    return mText;
}

} // namespace vesk::internal
