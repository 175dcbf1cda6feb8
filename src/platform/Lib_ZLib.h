#pragma once

#include <QString>

// Compresses a whole file into one zlib stream (RFC 1950, deflate at zlib's default level).
// Does nothing when `source` is missing or its path already names a ".zlib" file. A failure is
// logged and leaves no destination file behind. Memory use does not depend on the file size.
void Lib_CompressFile(const QString& source, const QString& destination);

// The size `source` has as one zlib stream, without writing it anywhere. Compressing stops as
// soon as the size passes `limit`; the result is then the part produced so far (above the
// limit). -1 when `source` is missing, names a ".zlib" file or cannot be read (logged as for
// Lib_CompressFile); `error` (when given) then gets the errno behind the failure, or 0.
qint64 Lib_CompressedSize(const QString& source, qint64 limit, int* error = nullptr);

// Unpacks one zlib stream (as Lib_CompressFile writes it) from `source` into `destination`,
// which is written whole or not at all. False when `source` cannot be read, is not one complete
// zlib stream (damaged, cut short, or followed by other data) or `destination` cannot be written;
// the failure is logged and, when `error` is given, described there.
bool Lib_DecompressFile(const QString& source, const QString& destination, QString* error = nullptr);
