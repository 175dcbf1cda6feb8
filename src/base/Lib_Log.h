#pragma once

#include <string>

#include <QString>

// Logging facade. Lines go to <data folder>/Nubiscope.log through log4cplus, configured by
// <data folder>/log.properties. Before ConfigureLogging has run every call is a no-op.
// File appenders are buffered: the file is flushed every 200 ms, after every ERROR or FATAL
// line and at Logging::Shutdown, so a crash can lose at most the last 200 ms of lower lines.
class TLog {
public:
    enum Level { LevelFatal, LevelError, LevelWarn, LevelInfo, LevelDebug, LevelTrace };
    // Whether a line of this level would be written; a hot path asks before building its text.
    static bool Enabled(Level level);
    // A line already in UTF-8, for hot paths that reuse one text.
    static void Write(Level level, const std::string& utf8);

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
// Writes out what the file appenders hold now.
void Flush();

QString DefaultProperties();
QString LogFilePath(const QString& dataDir);

} // namespace Logging

// Debugger-output channel: stderr, only while the debug-output flag is set.
// level 0..5 = Fatal, Error, Warn, Info, Debug, Trace.
void DebugOutputString(const QString& str, int level, const QString& prefix = QStringLiteral("NBCS: "));
QString DebugOutputLine(const QString& str, int level, const QString& prefix);
