#pragma once

#include <QString>

// Logging facade. Lines go to <data folder>/Nubiscope.log through log4cplus, configured by
// <data folder>/log.properties. Before ConfigureLogging has run every call is a no-op.
class TLog {
public:
    static void Fatal(const QString& info);
    static void Error(const QString& info);
    static void Warn(const QString& info);
    static void Info(const QString& info);
    static void Debug(const QString& info);
    static void Trace(const QString& info);
};

namespace Logging {

// Writes log.properties from the built-in default when missing (with the log file path filled
// in), then loads it. A missing or broken configuration leaves the program without a file log;
// the reason is returned in `problem` (empty when the file log works).
void Configure(const QString& dataDir, QString* problem = nullptr);
// Flushes and detaches every appender; TLog becomes a no-op again.
void Shutdown();

QString DefaultProperties();
QString LogFilePath(const QString& dataDir);

} // namespace Logging

// Debugger-output channel: stderr, only while the debug-output flag is set.
// level 0..5 = Fatal, Error, Warn, Info, Debug, Trace.
void DebugOutputString(const QString& str, int level, const QString& prefix = QStringLiteral("NBCS: "));
QString DebugOutputLine(const QString& str, int level, const QString& prefix);
