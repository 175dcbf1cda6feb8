#pragma once

#include <QString>

namespace Paths {
// The program folder of a program started from `executableDir`: <prefix>/lib/nubiscope for a
// program installed in <prefix>/bin, else `executableDir` itself (the build tree keeps every
// program and helper side by side).
QString ProgramDirOf(const QString& executableDir);
} // namespace Paths
