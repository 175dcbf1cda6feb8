// nubiscoped with its data folder on a small disk that fills up while jobs arrive and while it
// saves: a job is answered as received only when its file and the saved list hold it, no file is
// replaced by a cut one, and once space is free again jobs are taken as before.
#include <csignal>
#include <map>

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include "base/Config.h"
#include "base/Lib_Log.h"
#include "base/ProfileIni.h"
#include "e2e/SendStream.h"
#include "jobs/JobPacket.h"
#include "support/NubisimProcess.h"
#include "support/SmallDisk.h"
#include "support/TestSupport.h"

using e2etest::Answer;
using testsupport::ReadText;
using testsupport::WaitUntil;
using testsupport::WriteText;

namespace {

constexpr int kPort = 9101;
const QString kSN = QStringLiteral("FULLD00001");

class FullDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        disk = std::make_unique<testsupport::SmallDisk>(folders.DataDir(), 2 * 1024 * 1024);
        if (!disk->Ok())
            GTEST_SKIP() << "no small disk for this test: " << disk->Why().toStdString();
        // One printer whose statuses never allow a delivery: every job stays with its file.
        WriteText(Paths::ProgramIni(), QStringLiteral("[Setting]\nSpooler=embedded\n[CloudServer]\n"
                                                      "Address=http://127.0.0.1:%1\n")
                                           .arg(testsupport::ClosedLoopbackPort()));
        WriteText(Paths::DataIni(), QStringLiteral("[CloudPrinter]\nCloudPrinterCount=1\n[CloudPrinter01]\n"
                                                   "SN=%1\nSrcLocalPort=%2\nbig_type=3\n")
                                        .arg(kSN)
                                        .arg(kPort));
        // The log lives off the small disk, so the test can still read it once the disk is full.
        WriteText(folders.DataDir() + QStringLiteral("/log.properties"),
                  Logging::DefaultProperties().replace(QStringLiteral("File=Nubiscope.log"),
                                                       QStringLiteral("File=") + LogPath()));
    }
    void TearDown() override {
        if (daemon.state() != QProcess::NotRunning) {
            daemon.kill();
            daemon.waitForFinished(5000);
        }
        disk.reset();
    }

    QString LogPath() const { return folders.ProgramDir() + QStringLiteral("/Nubiscope.log"); }
    QString Log() const { return ReadText(LogPath()); }
    QString JobDir() const { return folders.DataDir() + QStringLiteral("/Job"); }

    void StartDaemon() {
        const int before = Log().count(QStringLiteral("打印数据接收端口已绑定。"));
        daemon.setProcessEnvironment(folders.Environment());
        daemon.setProcessChannelMode(QProcess::ForwardedChannels);
        daemon.start(testsupport::BinPath(QStringLiteral("nubiscoped")), {QStringLiteral("/S")});
        ASSERT_TRUE(daemon.waitForStarted(5000));
        ASSERT_TRUE(
            WaitUntil([&] { return Log().count(QStringLiteral("打印数据接收端口已绑定。")) > before; },
                      std::chrono::seconds(15)))
            << Log().toStdString();
    }
    void StopDaemon() {
        ::kill(pid_t(daemon.processId()), SIGTERM);
        ASSERT_TRUE(daemon.waitForFinished(15000));
    }

    Answer Send(int seq, int size) {
        QByteArray data(size, 'd');
        const QByteArray head = QByteArrayLiteral("STREAM") + QByteArray::number(seq).rightJustified(8, '0');
        data.replace(0, std::min(data.size(), head.size()), head);
        const Answer answer = e2etest::SendStream(kPort, data);
        if (answer == Answer::Receipt)
            receipted[head] = data;
        return answer;
    }

    // Both lists and the registry read whole; every answered stream is in the working list
    // with its bytes, and no other file is in the job folders.
    void CheckFiles() {
        SCOPED_TRACE("files on disk");
        const IniDocument ini = ProfileIni::Load(Paths::DataIni());
        EXPECT_EQ(ini.Value(QStringLiteral("CloudPrinter"), QStringLiteral("CloudPrinterCount")),
                  QStringLiteral("1"));
        EXPECT_EQ(ini.Value(QStringLiteral("CloudPrinter01"), QStringLiteral("SN")), kSN);
        JobPacket::Table table;
        try {
            table = JobPacket::Read(JobDir() + QStringLiteral("/JobList.xml"));
        } catch (const std::exception& e) {
            FAIL() << "JobList.xml cannot be read: " << e.what();
        }
        std::map<QByteArray, QByteArray> stored;
        QStringList named{QStringLiteral("JobList.xml"), QStringLiteral("JobHistory.xml")};
        for (const auto& row : table.rows) {
            QFile f(row.value(QStringLiteral("LocalFile")));
            ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << f.fileName().toStdString();
            const QByteArray data = f.readAll();
            stored[data.left(14)] = data;
            named << QFileInfo(f.fileName()).fileName();
        }
        EXPECT_EQ(stored, receipted);
        for (const QString& folder : QStringList{JobDir(), JobDir() + QStringLiteral("/PrintFile")})
            for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden))
                EXPECT_TRUE(named.contains(name)) << "left behind: " << name.toStdString();
    }

    testsupport::TempFolders folders;
    std::unique_ptr<testsupport::SmallDisk> disk;
    QProcess daemon;
    std::map<QByteArray, QByteArray> receipted; // head → whole stream
};

} // namespace

TEST_F(FullDiskTest, NothingAnsweredIsLost) {
    StartDaemon();
    for (int seq = 0; seq < 3; ++seq)
        ASSERT_EQ(Send(seq, 20000), Answer::Receipt) << Log().toStdString();

    // Room for one small job file but not for the list that would hold it: refused.
    disk->Fill(4096);
    EXPECT_EQ(Send(3, 100), Answer::Refused);
    EXPECT_TRUE(WaitUntil([&] { return Log().contains(QStringLiteral("任务列表无法保存")); }))
        << Log().toStdString();
    // No room for the stream itself: refused as well.
    EXPECT_EQ(Send(4, 64 * 1024), Answer::Refused);
    CheckFiles();

    // Stopping saves the registry and both lists on a disk without a byte free: all stay whole.
    disk->Fill();
    StopDaemon();
    CheckFiles();
    EXPECT_TRUE(Log().contains(QStringLiteral("保存文件失败，原文件保持不变（") + Paths::DataIni()))
        << Log().toStdString();

    disk->Free();
    StartDaemon();
    for (int seq = 5; seq < 7; ++seq)
        EXPECT_EQ(Send(seq, 20000), Answer::Receipt) << Log().toStdString();
    StopDaemon();
    EXPECT_EQ(receipted.size(), 5u);
    CheckFiles();
}
