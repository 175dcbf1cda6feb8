#pragma once

#include <chrono>
#include <functional>

#include <QFileInfo>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace testsupport {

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
QString BinPath(const QString& program); // build/bin/<program>

// Runs the event loop until `done` returns true or `timeout` passes; returns done().
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace testsupport
