/*
 * Shared test helpers. TempFolders points the program's data and program folders at temporary ones
 * through environment variables for its lifetime, and builds environments for child processes. The
 * other functions read and write files, locate built programs, and poll conditions while Qt events
 * keep flowing.
 */
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include "base/Lib_Log.h"

namespace testsupport {

TempFolders::TempFolders()
    : m_OldData(qgetenv("NUBISCOPE_DATA_DIR")), m_OldProgram(qgetenv("NUBISCOPE_PROGRAM_DIR")) {
    qputenv("NUBISCOPE_DATA_DIR", QFile::encodeName(m_Data.path()));
    qputenv("NUBISCOPE_PROGRAM_DIR", QFile::encodeName(m_Program.path()));
}

TempFolders::~TempFolders() {
    auto restore = [](const char* name, const QByteArray& v) {
        // A saved empty value is restored as unset.
        if (v.isEmpty())
            qunsetenv(name);
        else
            qputenv(name, v);
    };
    restore("NUBISCOPE_DATA_DIR", m_OldData);
    restore("NUBISCOPE_PROGRAM_DIR", m_OldProgram);
}

QProcessEnvironment TempFolders::Environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("NUBISCOPE_DATA_DIR"), DataDir());
    env.insert(QStringLiteral("NUBISCOPE_PROGRAM_DIR"), ProgramDir());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), RuntimeDir());
    // A daemon started by a test never broadcasts on the machine's real interfaces.
    if (!env.contains(QStringLiteral("NUBISCOPE_LAN_TARGETS")))
        env.insert(QStringLiteral("NUBISCOPE_LAN_TARGETS"), QStringLiteral("127.0.0.2"));
    // Like the LAN targets, each of these defaults applies only when the environment lacks the
    // variable, so a test can set its own value first.
    if (!env.contains(QStringLiteral("NUBISCOPE_LAN_BIND")))
        env.insert(QStringLiteral("NUBISCOPE_LAN_BIND"), QStringLiteral("127.0.0.1"));
    if (!env.contains(QStringLiteral("NUBISCOPE_TIME_SCALE")))
        env.insert(QStringLiteral("NUBISCOPE_TIME_SCALE"), QStringLiteral("0.01"));
    return env;
}

QString ReadText(const QString& path) {
    // Log lines are buffered; a test reading the log right after an action must see them.
    Logging::Flush();
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

void WriteText(const QString& path, const QString& text) {
    WriteBytes(path, text.toUtf8());
}

QByteArray ReadBytes(const QString& path) {
    QFile f(path);
    // Empty both for a missing file and for an empty one.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void WriteBytes(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    // A failing open ends the write here and fails the current test.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(data), data.size()) << path.toStdString();
}

QString BinPath(const QString& program) {
    return QStringLiteral(NUBI_BIN_DIR "/") + program;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout.count());
    while (!done()) {
        // Checked once more at the deadline, so a condition met during the last sleep still
        // counts.
        if (deadline.hasExpired())
            return done();
        // Events are processed between checks, so the signals that the awaited condition depends
        // on are delivered.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

} // namespace testsupport
