#pragma once

#include <vector>

#include <QByteArray>
#include <QString>

namespace testsupport {

struct ZipMember {
    const char* name;
    QByteArray content;
};

// Writes a Zip file of regular files; false when it could not.
bool WriteZip(const QString& path, const std::vector<ZipMember>& members);

} // namespace testsupport
