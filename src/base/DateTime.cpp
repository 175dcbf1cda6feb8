#include "base/DateTime.h"

#include <cmath>
#include <cstdlib>
#include <ctime>

#include <QTimeZone>

namespace {
const QDate kEpoch(1899, 12, 30);
constexpr double kMsPerDay = 86400000.0;
} // namespace

namespace DateTime {

TDateTime FromQDateTime(const QDateTime& dt) {
    const QDateTime local = dt.toLocalTime();
    const double days = static_cast<double>(kEpoch.daysTo(local.date()));
    const double ms = static_cast<double>(local.time().msecsSinceStartOfDay());
    return days + ms / kMsPerDay;
}

QDateTime ToQDateTime(TDateTime dt) {
    double days = std::floor(dt);
    auto ms = static_cast<qint64>(std::llround((dt - days) * kMsPerDay));
    QDate date = kEpoch.addDays(static_cast<qint64>(days));
    if (ms >= 86400000) {
        date = date.addDays(1);
        ms -= 86400000;
    }
    return QDateTime(date, QTime::fromMSecsSinceStartOfDay(static_cast<int>(ms)));
}

void SetUpTimeZone() {
    // Without TZ the C library reloads the zone on every local-time conversion, freeing and
    // replacing its state under its own lock while other threads convert. Naming the system
    // zone file the library would read anyway makes the set-up happen once, here.
    ::setenv("TZ", ":/etc/localtime", 0);
    ::tzset();
    (void)QTimeZone::systemTimeZone();
    (void)QDateTime::currentDateTime().offsetFromUtc();
}

TDateTime Now() {
    return FromQDateTime(QDateTime::currentDateTime());
}

TDateTime Encode(int year, int month, int day, int hour, int minute, int second, int msec) {
    return FromQDateTime(QDateTime(QDate(year, month, day), QTime(hour, minute, second, msec)));
}

TDateTime Unknown() {
    static const TDateTime v = Encode(1999, 12, 31, 23, 59, 59);
    return v;
}

QString ToString(TDateTime dt) {
    return ToQDateTime(dt).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

double SecondsBetween(TDateTime a, TDateTime b) {
    return (b - a) * 86400.0;
}

} // namespace DateTime
