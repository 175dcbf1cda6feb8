#pragma once

#include <QString>

// Compresses a whole file into one zlib stream (RFC 1950, deflate at zlib's default level).
// Does nothing when `source` is missing or its path already names a ".zlib" file. A failure is
// logged and leaves no destination file behind. Memory use does not depend on the file size.
void Lib_CompressFile(const QString& source, const QString& destination);
