#pragma once

#include <QDateTime>
#include <QString>

// Date-times as the stored files and the design keep them: days since 1899-12-30 (local time),
// fraction = time of day.
using TDateTime = double;

namespace DateTime {

TDateTime Now();
// Reads the time zone into the C library and Qt. Each program calls it first thing in main(),
// before any thread starts, so that workers' local-time conversions only read that state.
void SetUpTimeZone();
// "Not yet known": 1999-12-31 23:59:59.
TDateTime Unknown();
TDateTime FromQDateTime(const QDateTime& dt);
QDateTime ToQDateTime(TDateTime dt);
TDateTime Encode(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int msec = 0);
// Default text form "yyyy-MM-dd hh:mm:ss".
QString ToString(TDateTime dt);
// Seconds between two date-times (b - a).
double SecondsBetween(TDateTime a, TDateTime b);
constexpr double kSecond = 1.0 / 86400.0;

} // namespace DateTime
