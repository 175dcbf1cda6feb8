#pragma once

#include <stdexcept>

#include <QString>

// An error raised with a (Chinese) message for the user or the log; caught at timer, thread and
// window boundaries and logged.
class NubiError : public std::runtime_error {
public:
    explicit NubiError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString Message() const { return QString::fromUtf8(what()); }
};
