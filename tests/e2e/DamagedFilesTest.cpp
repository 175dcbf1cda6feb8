// nubiscoped started on a data folder with one damaged file: it keeps what still reads, sets the
// damaged file aside with its bytes, says so in the log, and no job file is lost on the way.
#include <csignal>
#include <functional>

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include "base/Config.h"
#include "base/Lib_Log.h"
#include "base/ProfileIni.h"
#include "jobs/JobPacket.h"
#include "support/NubisimProcess.h"
#include "support/TestSupport.h"

using testsupport::ReadText;
using testsupport::WaitUntil;
using testsupport::WriteText;

namespace {

constexpr int kPort = 9101;
// Rows written to each of the two lists, each row with its own job file.
constexpr int kRows = 30;
const QString kSN = QStringLiteral("DAMAG00001");

QByteArray ReadBytes(const QString& path) {
    QFile f(path);
    // A missing file yields the literal "<missing>", so a comparison against expected bytes fails
    // with something readable.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void WriteBytes(const QString& path, const QByteArray& data) {
    QFile f(path);
    // A failed open ends only this helper; the caller goes on and fails at a later check.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(data);
}

// A list file cut in the middle of its 16th row.
QByteArray CutInRow16(const QByteArray& whole) {
    // Starting at -1 makes the first search begin at offset 0. After the loop, at is the offset of
    // the 16th "<ROW ", and 40 bytes past it are kept, so rows 1 to 15 stay whole and row 16 is
    // cut.
    qsizetype at = -1;
    for (int row = 0; row < 16; ++row)
        at = whole.indexOf("<ROW ", at + 1);
    return whole.left(at + 40);
}

// A list that cannot be read is reported as a non-fatal failure and counted as 0 rows, so the
// remaining checks still run.
size_t Rows(const QString& path) {
    try {
        return JobPacket::Read(path).rows.size();
    } catch (const std::exception& e) {
        ADD_FAILURE() << path.toStdString() << ": " << e.what();
        return 0;
    }
}

// folders is a pointer so that each case can replace it with fresh temporary folders in
// SoundFolder.
class DamagedFilesTest : public ::testing::Test {
protected:
    void TearDown() override { Stop(); }

    QString Data(const QString& relative) const { return folders->DataDir() + QLatin1Char('/') + relative; }
    QString Log() const { return ReadText(Data(QStringLiteral("Nubiscope.log"))); }

    // One printer that never takes a job, 30 waiting jobs and 30 ended ones, each with its file.
    void SoundFolder() {
        // Assigning a new TempFolders destroys the previous case's folders before the new files
        // are written.
        folders = std::make_unique<testsupport::TempFolders>();
        WriteText(Paths::ProgramIni(), QStringLiteral("[Setting]\nSpooler=embedded\n[CloudServer]\n"
                                                      "Address=http://127.0.0.1:%1\n")
                                           .arg(testsupport::ClosedLoopbackPort()));
        WriteText(Paths::DataIni(), QStringLiteral("[CloudPrinter]\nCloudPrinterCount=1\n[CloudPrinter01]\n"
                                                   "SN=%1\nSrcLocalPort=%2\nbig_type=3\n")
                                        .arg(kSN)
                                        .arg(kPort));
        QDir().mkpath(Data(QStringLiteral("Job/PrintFile")));
        std::vector<TTJobInfo> working, ended;
        for (int n = 1; n <= kRows; ++n)
            for (auto* list : {&working, &ended}) {
                TTJobInfo j;
                j.ID =
                    QStringLiteral("%1%2").arg(list == &working ? "W" : "H").arg(n, 2, 10, QLatin1Char('0'));
                j.Status = list == &working ? -15 : -18;
                j.LocalFile = Data(QStringLiteral("Job/PrintFile/") + j.ID + QStringLiteral(".bin"));
                j.CreateTime = DateTime::Now();
                j.Title = QStringLiteral("云任务 ") + j.ID;
                j.Size = 4;
                j.SrcLocalPort = kPort;
                j.PrinterSN = kSN;
                j.UploadTime = j.print_time = DateTime::Unknown();
                // An ampersand and angle brackets in the text make the list files exercise
                // escaping when they are written and read back.
                j.result_msg = QStringLiteral("结果 & <文字>");
                WriteBytes(j.LocalFile, j.ID.toUtf8());
                list->push_back(j);
            }
        JobPacket::Write(Data(QStringLiteral("Job/JobList.xml")), working);
        JobPacket::Write(Data(QStringLiteral("Job/JobHistory.xml")), ended);
    }

    void Start() {
        // The log survives between the two starts of one case, so readiness means one more
        // occurrence of the line than before this start.
        const int before = Log().count(QStringLiteral("打印数据接收端口已绑定。"));
        daemon.setProcessEnvironment(folders->Environment());
        daemon.setProcessChannelMode(QProcess::ForwardedChannels);
        daemon.start(testsupport::BinPath(QStringLiteral("nubiscoped")), {QStringLiteral("/S")});
        ASSERT_TRUE(daemon.waitForStarted(5000));
        ASSERT_TRUE(
            WaitUntil([&] { return Log().count(QStringLiteral("打印数据接收端口已绑定。")) > before; },
                      std::chrono::seconds(15)))
            << Log().toStdString();
    }
    // SIGTERM with 15 seconds to finish; not stopping in time is a failure, followed by a kill.
    void Stop() {
        if (daemon.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(daemon.processId()), SIGTERM);
        if (!daemon.waitForFinished(15000)) {
            ADD_FAILURE() << "nubiscoped did not stop";
            daemon.kill();
            daemon.waitForFinished(5000);
        }
    }

    std::unique_ptr<testsupport::TempFolders> folders;
    QProcess daemon;
};

} // namespace

TEST_F(DamagedFilesTest, WhatReadsIsKeptTheRestIsSetAside) {
    struct Case {
        const char* name;
        const char* file; // in the data folder
        std::function<QByteArray(const QByteArray&)> damage;
        const char* logged;
        size_t workingRows, endedRows; // in the lists after the start
    } cases[] = {
        {"cut job list", "Job/JobList.xml", CutInRow16, "损坏的数据文件中完整读出15条记录，丢失1条记录。", 15,
         kRows},
        {"cut history", "Job/JobHistory.xml", CutInRow16, "损坏的数据文件中完整读出15条记录，丢失1条记录。",
         kRows, 15},
        {"garbage registry", "Nubiscope.ini",
         [](const QByteArray&) {
             QByteArray bytes;
             for (int i = 0; i < 4096; ++i)
                 bytes += char(i * 7 % 256);
             return bytes;
         },
         "不是有效的配置内容，已另存为：", kRows, kRows},
        {"log configuration without an appender", "log.properties",
         [](const QByteArray&) { return QByteArray("log4cplus.rootLogger=TRACE\nnot a property line\n"); },
         "日志配置文件无法使用，已另存并恢复默认配置：", kRows, kRows},
    };
    // Each case gets a fresh sound folder, damages one file, then starts and stops the service
    // twice.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SoundFolder();
        const QString path = Data(QString::fromLatin1(c.file));
        const QByteArray damaged = c.damage(ReadBytes(path));
        WriteBytes(path, damaged);

        ASSERT_NO_FATAL_FAILURE(Start());
        Stop();
        // A second start must not take the files of the lost rows for orphans.
        ASSERT_NO_FATAL_FAILURE(Start());
        Stop();

        // The set-aside copy must match the damaged bytes exactly.
        EXPECT_EQ(ReadBytes(path + QStringLiteral(".broken")), damaged);
        // Exactly once over both starts: the second start must find the replacement sound and log
        // nothing more.
        EXPECT_EQ(Log().count(QString::fromUtf8(c.logged)), 1) << Log().toStdString();
        EXPECT_EQ(Rows(Data(QStringLiteral("Job/JobList.xml"))), c.workingRows);
        EXPECT_EQ(Rows(Data(QStringLiteral("Job/JobHistory.xml"))), c.endedRows);
        // All 60 job files remain, including the file of the row that was lost from a cut list.
        EXPECT_EQ(QDir(Data(QStringLiteral("Job/PrintFile"))).entryList(QDir::Files).size(), 2 * kRows);
        // What takes the damaged file's place is sound.
        if (path.endsWith(QLatin1String(".ini"))) {
            EXPECT_TRUE(ProfileIni::Load(path).HasSection(QStringLiteral("Setting")));
        }
        if (path.endsWith(QLatin1String(".properties"))) {
            // The restored properties must equal the defaults, with the File= entry pointing at
            // the log in this data folder.
            EXPECT_EQ(ReadText(path).trimmed(),
                      Logging::DefaultProperties()
                          .replace(QStringLiteral("File=Nubiscope.log"),
                                   QStringLiteral("File=") + Data(QStringLiteral("Nubiscope.log")))
                          .trimmed());
        }
    }
}
