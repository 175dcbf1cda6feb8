#pragma once

#include <QString>

// Every text that enters a log line or the debug channel (base/Lib_Log) passes Redact: the
// values of access_token parameters and members, of password members, and every value handed to
// AddSecret (as it is and percent-encoded) become "***". Values shorter than four characters
// are not taken (they would blank ordinary words).
namespace Logging {

void AddSecret(const QString& value);
QString Redact(const QString& text);

} // namespace Logging
