#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

#include <QFileInfo>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "base/Timing.h"

namespace testsupport {

// Raises the time scale to at least `floor` for the life of the object (restored afterwards):
// at the suite's scale a service's 10 s read time-out is 100 ms, shorter than a busy machine
// takes to answer.
class TimeScaleFloor {
public:
    explicit TimeScaleFloor(double floor = 0.05) : m_Old(Timing::Scale()) {
        Timing::SetScale(std::max(m_Old, floor));
    }
    ~TimeScaleFloor() { Timing::SetScale(m_Old); }
    TimeScaleFloor(const TimeScaleFloor&) = delete;
    TimeScaleFloor& operator=(const TimeScaleFloor&) = delete;

private:
    double m_Old;
};

// For a child that gives up root for the invoking user: such a process is not dumpable, and the
// leak checker of sanitizer builds, which needs that, would fail it at exit.
inline void ForUserChangingChild(QProcessEnvironment& env) {
    const QString options = env.value(QStringLiteral("ASAN_OPTIONS"));
    env.insert(QStringLiteral("ASAN_OPTIONS"), options +
                                                   (options.isEmpty() ? QString() : QStringLiteral(":")) +
                                                   QStringLiteral("detect_leaks=0"));
}

// A throw-away data folder and program folder, pointed to by NUBISCOPE_DATA_DIR and
// NUBISCOPE_PROGRAM_DIR for the life of the object (restored afterwards).
class TempFolders {
public:
    TempFolders();
    ~TempFolders();
    QString DataDir() const { return m_Data.path(); }
    QString ProgramDir() const { return m_Program.path(); }
    QString RuntimeDir() const { return m_Runtime.path(); }
    // Environment for a child program that should use these folders.
    QProcessEnvironment Environment() const;

private:
    QTemporaryDir m_Data, m_Program, m_Runtime;
    QByteArray m_OldData, m_OldProgram;
};

QString ReadText(const QString& path);
void WriteText(const QString& path, const QString& text);
// The file's bytes; empty when it cannot be read.
QByteArray ReadBytes(const QString& path);
void WriteBytes(const QString& path, const QByteArray& data);

// Sets an environment variable for the life of the object (restored afterwards).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value) : m_Name(name), m_Old(qgetenv(name)) {
        qputenv(name, value);
    }
    ~ScopedEnv() { qputenv(m_Name, m_Old); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_Name;
    QByteArray m_Old;
};
QString BinPath(const QString& program); // build/bin/<program>

// Runs the event loop until `done` returns true or `timeout` passes; returns done().
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace testsupport
