#include "base/Lib_Log.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTextStream>
#include <QUrl>

#include <log4cplus/appender.h>
#include <log4cplus/configurator.h>
#include <log4cplus/fileappender.h>
#include <log4cplus/helpers/loglog.h>
#include <log4cplus/helpers/property.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <log4cplus/nullappender.h>
#include <log4cplus/spi/loggingevent.h>
#include <sys/stat.h>

#include "base/Flags.h"
#include "base/LogSecrets.h"
#include "base/Timing.h"
#include "base/WholeFile.h"

namespace {

std::atomic<bool> g_configured{false};

std::mutex g_SecretLock;
std::vector<QString> g_Secrets; // under g_SecretLock
std::atomic<bool> g_HaveSecrets{false};

const char kDefaultProperties[] =
    R"(# Logging of Nubiscope. Edit freely: this file is never rewritten once it exists.
log4cplus.rootLogger=TRACE, fileAppender

log4cplus.appender.fileAppender=log4cplus::RollingFileAppender
log4cplus.appender.fileAppender.File=Nubiscope.log
log4cplus.appender.fileAppender.Append=true
log4cplus.appender.fileAppender.MaxFileSize=10MB
log4cplus.appender.fileAppender.MaxBackupIndex=1
log4cplus.appender.fileAppender.layout=log4cplus::PatternLayout
log4cplus.appender.fileAppender.layout.ConversionPattern=%D{%y-%m-%d %H:%M:%S:%q} [%5p] %m%n
)";

// A buffered file is written out at least this often.
constexpr auto kFlushPeriod = std::chrono::milliseconds(200);

// log4cplus keeps a file appender's stream and its flush-every-line switch to its subclasses;
// this reaches both for every kind of file appender without subclassing each one.
struct FileAppenderAccess : log4cplus::FileAppenderBase {
    static bool& ImmediateFlush(log4cplus::FileAppenderBase& a) {
        return a.*(&FileAppenderAccess::immediateFlush);
    }
    static log4cplus::tofstream& Stream(log4cplus::FileAppenderBase& a) {
        return a.*(&FileAppenderAccess::out);
    }
};

// The file appenders we made buffered, and the thread that writes them out. The flusher has
// its own life rather than a TWorkerThread's: lines keep coming after the program-running flag
// is cleared, until Logging::Shutdown.
struct Buffered {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<log4cplus::SharedAppenderPtr> appenders;
    std::thread flusher;
    bool stop = false;
};
Buffered& TheBuffered() {
    static Buffered b;
    return b;
}

void FlushLocked(Buffered& b) {
    for (auto& appender : b.appenders) {
        auto* file = dynamic_cast<log4cplus::FileAppenderBase*>(appender.get());
        log4cplus::thread::MutexGuard guard(appender->access_mutex); // the lock doAppend holds
        FileAppenderAccess::Stream(*file).flush();
    }
}

void FlushAll() {
    Buffered& b = TheBuffered();
    std::lock_guard lock(b.mutex);
    FlushLocked(b);
}

void StopFlusher() {
    Buffered& b = TheBuffered();
    std::thread flusher;
    {
        std::lock_guard lock(b.mutex);
        b.stop = true;
        flusher = std::move(b.flusher);
    }
    b.wake.notify_all();
    if (flusher.joinable())
        flusher.join();
    std::lock_guard lock(b.mutex);
    FlushLocked(b);
    b.appenders.clear();
}

// Makes every file appender whose properties leave ImmediateFlush unset buffered, and starts
// the flusher for them.
void BufferFileAppenders(const QString& propsPath) {
    const log4cplus::helpers::Properties props(propsPath.toStdString());
    Buffered& b = TheBuffered();
    std::unique_lock lock(b.mutex);
    for (auto& appender : log4cplus::Logger::getRoot().getAllAppenders()) {
        auto* file = dynamic_cast<log4cplus::FileAppenderBase*>(appender.get());
        if (!file || props.exists("log4cplus.appender." + appender->getName() + ".ImmediateFlush"))
            continue;
        log4cplus::thread::MutexGuard guard(appender->access_mutex);
        FileAppenderAccess::ImmediateFlush(*file) = false;
        b.appenders.push_back(appender);
    }
    if (b.appenders.empty())
        return;
    b.stop = false;
    b.flusher = std::thread([&b] {
        std::unique_lock lock(b.mutex);
        while (!b.wake.wait_for(lock, Timing::Scaled(kFlushPeriod), [&b] { return b.stop; }))
            FlushLocked(b);
    });
}

log4cplus::LogLevel ToLog4cplus(TLog::Level level) {
    switch (level) {
    case TLog::LevelFatal:
        return log4cplus::FATAL_LOG_LEVEL;
    case TLog::LevelError:
        return log4cplus::ERROR_LOG_LEVEL;
    case TLog::LevelWarn:
        return log4cplus::WARN_LOG_LEVEL;
    case TLog::LevelInfo:
        return log4cplus::INFO_LOG_LEVEL;
    case TLog::LevelDebug:
        return log4cplus::DEBUG_LOG_LEVEL;
    case TLog::LevelTrace:
        break;
    }
    return log4cplus::TRACE_LOG_LEVEL;
}

void Emit(TLog::Level level, const std::string& utf8);

void WriteText(TLog::Level level, const QString& info) {
    if (TLog::Enabled(level))
        Emit(level, Logging::Redact(info).toStdString());
}

// Fills in the log file path on the first line naming the file appender's File key.
QString WithLogFilePath(const QString& text, const QString& logFile) {
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& line : lines) {
        if (line.contains(QLatin1String("appender.fileAppender.File"))) {
            const qsizetype eq = line.indexOf(QLatin1Char('='));
            const QString key = (eq >= 0 ? line.left(eq) : line).trimmed();
            line = key + QLatin1Char('=') + logFile;
            break;
        }
    }
    return lines.join(QLatin1Char('\n'));
}

bool WriteDefaultProperties(const QString& path, const QString& logFile) {
    return WholeFile::Save(path, WithLogFilePath(Logging::DefaultProperties(), logFile).toUtf8()) == 0;
}

// Run by systemd with stderr connected to the journal ($JOURNAL_STREAM names that stream): every
// line also goes there, with the priority prefix the journal reads. A program started from
// such a service with stderr redirected does not qualify.
bool StderrIsJournal() {
    const QByteArray stream = qgetenv("JOURNAL_STREAM");
    struct stat st {};
    if (stream.isEmpty() || ::fstat(2, &st) != 0)
        return false;
    return stream ==
           QByteArray::number(qulonglong(st.st_dev)) + ':' + QByteArray::number(qulonglong(st.st_ino));
}

class JournalAppender : public log4cplus::Appender {
public:
    ~JournalAppender() override { destructorImpl(); }
    void close() override { closed = true; }

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
        const log4cplus::LogLevel level = event.getLogLevel();
        const char* priority = level >= log4cplus::FATAL_LOG_LEVEL   ? "<2>"
                               : level >= log4cplus::ERROR_LOG_LEVEL ? "<3>"
                               : level >= log4cplus::WARN_LOG_LEVEL  ? "<4>"
                               : level >= log4cplus::INFO_LOG_LEVEL  ? "<6>"
                                                                     : "<7>";
        // One journal entry per line of a message.
        std::string out;
        for (const QByteArray& line : QByteArray::fromStdString(event.getMessage()).split('\n'))
            out += priority + line.toStdString() + '\n';
        std::fwrite(out.data(), 1, out.size(), stderr);
        std::fflush(stderr);
    }
};

} // namespace

bool TLog::Enabled(Level level) {
    return g_configured.load(std::memory_order_acquire) &&
           log4cplus::Logger::getRoot().isEnabledFor(ToLog4cplus(level));
}

namespace {
// Every line reaches the log here, and only after Logging::Redact.
void Emit(TLog::Level level, const std::string& utf8) {
    log4cplus::Logger::getRoot().forcedLog(ToLog4cplus(level), utf8);
    // What led up to a failure must be on disk even if the program dies right after it.
    if (level <= TLog::LevelError)
        FlushAll();
}
} // namespace

void TLog::Write(Level level, const std::string& utf8) {
    if (Enabled(level))
        Emit(level, Logging::Redact(QString::fromStdString(utf8)).toStdString());
}

void TLog::Fatal(const QString& info) {
    WriteText(LevelFatal, info);
}
void TLog::Error(const QString& info) {
    WriteText(LevelError, info);
}
void TLog::Warn(const QString& info) {
    WriteText(LevelWarn, info);
}
void TLog::Info(const QString& info) {
    WriteText(LevelInfo, info);
}
void TLog::Debug(const QString& info) {
    WriteText(LevelDebug, info);
}
void TLog::Trace(const QString& info) {
    WriteText(LevelTrace, info);
}

namespace Logging {

QString DefaultProperties() {
    return QString::fromUtf8(kDefaultProperties);
}

void AddSecret(const QString& value) {
    if (value.size() < 4)
        return;
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(value));
    std::lock_guard lock(g_SecretLock);
    for (const QString& v : {value, encoded})
        if (std::find(g_Secrets.begin(), g_Secrets.end(), v) == g_Secrets.end())
            g_Secrets.push_back(v);
    // The longest first, so that a secret holding another is replaced as a whole.
    std::sort(g_Secrets.begin(), g_Secrets.end(),
              [](const QString& a, const QString& b) { return a.size() > b.size(); });
    g_HaveSecrets.store(true, std::memory_order_release);
}

QString Redact(const QString& text) {
    QString out = text;
    if (out.contains(QLatin1String("token"), Qt::CaseInsensitive) ||
        out.contains(QLatin1String("password"), Qt::CaseInsensitive)) {
        static const QRegularExpression param(QStringLiteral(R"((access_token=)[^&\s"']*)"),
                                              QRegularExpression::CaseInsensitiveOption);
        static const QRegularExpression member(
            QStringLiteral(R"re(("(?:access_token|password\d*)"\s*:\s*)"(?:[^"\\]|\\.)*")re"),
            QRegularExpression::CaseInsensitiveOption);
        out.replace(param, QStringLiteral("\\1***"));
        out.replace(member, QStringLiteral("\\1\"***\""));
    }
    if (g_HaveSecrets.load(std::memory_order_acquire)) {
        std::lock_guard lock(g_SecretLock);
        for (const QString& secret : g_Secrets)
            out.replace(secret, QStringLiteral("***"));
    }
    return out;
}

QString LogFilePath(const QString& dataDir) {
    return QDir(dataDir).filePath(QStringLiteral("Nubiscope.log"));
}

namespace {

// Loads the properties into the root logger; the reason when they give no usable appender.
QString LoadProperties(const QString& propsPath) {
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    root.removeAllAppenders();
    QString reason;
    try {
        // Configuration errors are ours to report once, not log4cplus's to print.
        log4cplus::helpers::LogLog::getLogLog()->setQuietMode(true);
        log4cplus::PropertyConfigurator::doConfigure(propsPath.toStdString());
    } catch (const std::exception& e) {
        reason = QStringLiteral("%1: %2").arg(propsPath, QString::fromUtf8(e.what()));
    } catch (...) {
        reason = QStringLiteral("%1: unreadable").arg(propsPath);
    }
    if (reason.isEmpty() && root.getAllAppenders().empty())
        reason = QStringLiteral("%1 defines no usable appender").arg(propsPath);
    return reason;
}

} // namespace

void Configure(const QString& dataDir, QString* problem) {
    QString reason;
    const QString propsPath = QDir(dataDir).filePath(QStringLiteral("log.properties"));
    if (!QFile::exists(propsPath) && !WriteDefaultProperties(propsPath, LogFilePath(dataDir)))
        reason = QStringLiteral("cannot write %1").arg(propsPath);

    StopFlusher();
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    root.removeAllAppenders();
    QString setAside;
    if (reason.isEmpty()) {
        reason = LoadProperties(propsPath);
        // A file that gives no log at all is a damaged one, not a choice: left in place it would
        // cost every later start its log too.
        if (!reason.isEmpty()) {
            setAside = WholeFile::SetAside(propsPath);
            if (!setAside.isEmpty() && WriteDefaultProperties(propsPath, LogFilePath(dataDir))) {
                const QString first = reason;
                reason = LoadProperties(propsPath);
                setAside = first + QStringLiteral(" -> ") + setAside;
            }
        }
    }
    if (!reason.isEmpty()) {
        root.removeAllAppenders();
        root.addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
    } else {
        BufferFileAppenders(propsPath);
    }
    if (StderrIsJournal())
        root.addAppender(log4cplus::SharedAppenderPtr(new JournalAppender()));
    g_configured.store(true, std::memory_order_release);
    if (!setAside.isEmpty())
        TLog::Error(QStringLiteral("日志配置文件无法使用，已另存并恢复默认配置：") + setAside);
    if (problem)
        *problem = reason;
}

void Flush() {
    FlushAll();
}

void Shutdown() {
    g_configured.store(false, std::memory_order_release);
    StopFlusher();
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    for (auto& appender : root.getAllAppenders())
        appender->close();
    root.removeAllAppenders();
}

} // namespace Logging

QString DebugOutputLine(const QString& str, int level, const QString& prefix) {
    static const char* const kTags[] = {"[Fatal]", "[Error]", "[Warn ]", "[Info ]", "[Debug]", "[Trace]"};
    const char* tag = (level >= 0 && level <= 5) ? kTags[level] : kTags[3];
    return QString::fromLatin1(tag) + prefix + QLatin1Char(' ') + Logging::Redact(str);
}

void DebugOutputString(const QString& str, int level, const QString& prefix) {
    if (!Flags::DebugOutput())
        return;
    const QByteArray line = DebugOutputLine(str, level, prefix).toUtf8() + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
}
