#pragma once

#include <QString>

namespace testsupport {

// A self-signed certificate for 127.0.0.1 (key and certificate as PEM files), for nubisim's
// https mode; trusted by the client through [CloudServer] CAFile.
bool MakeCertificate(const QString& certPath, const QString& keyPath);

} // namespace testsupport
