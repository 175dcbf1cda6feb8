#pragma once

#include <QString>

// The version of this build, "major.minor.patch.build"; `threeParts` drops the build number
// (what the upgrade query sends when the service wants three parts).
inline QString ProgramVersionText(bool threeParts) {
    const QString version = QStringLiteral(NUBISCOPE_VERSION);
    return threeParts ? version.section(QLatin1Char('.'), 0, 2) : version;
}
