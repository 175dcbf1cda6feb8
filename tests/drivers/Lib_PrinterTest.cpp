/*
 * Tests the printer library calls against an in-process spooler backend. SetUp gives each test
 * fresh temporary folders, a log, the embedded spooler and one installed driver built from a small
 * package, and TearDown releases the spooler before logging stops. The tests add and change ports,
 * printers, jobs and driver data through the library calls. They then check the results through
 * the spooler itself, the log file and the captured debug output. Many lookups use a different
 * letter case from the stored name, so they pass only where names match without regard to case.
 * The last test runs the configuration program as a child process, and that program reads the
 * settings file written in SetUp.
 */
#include "drivers/Lib_Printer.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "base/Config.h"
#include "base/Lib_Log.h"
#include "platform/EmbeddedSpooler.h"
#include "platform/SpoolerTestSupport.h"
#include "support/TestSupport.h"

using spoolertest::DebugCapture;
using spoolertest::LoopbackSink;

namespace {

// Display name of the driver installed in SetUp; driver lookups are compared with it exactly and
// also in other letter case.
const QString kDriver = QStringLiteral("Veradyne X-100");

class Lib_PrinterTest : public ::testing::Test {
protected:
    // Order matters here: logging is configured first so setup calls can write to the log, the
    // settings file must exist before any child program reads it, and the spooler must be in place
    // before the driver is installed.
    void SetUp() override {
        Logging::Configure(m_Folders.DataDir());
        // The configuration program started by the tests must use the same backend.
        testsupport::WriteText(Paths::ProgramIni(), QStringLiteral("[Setting]\nSpooler=embedded\n"));
        // Makes the embedded backend the process-wide spooler behind Spooler() and every library
        // call; TearDown resets it to null.
        SetSpooler(std::make_unique<EmbeddedSpooler>());
        // The inf and the gpd sit side by side in one package folder; the gpd carries the version
        // that the driver scans later read back.
        m_Inf = Pkg(QStringLiteral("x100/Win8_x64/x100.inf"), QStringLiteral("[Veradyne]\n"));
        Pkg(QStringLiteral("x100/Win8_x64/x100.gpd"), QStringLiteral("*GPDFileVersion: \"1.1.5.0\"\n"));
        // A fatal failure in SetUp stops the test body from running, so no test runs without its
        // driver.
        ASSERT_TRUE(Spooler().InstallDriver(kDriver, m_Inf));
    }
    void TearDown() override {
        SetSpooler(nullptr);
        Logging::Shutdown();
    }
    // Writes the text to a file under the program folder's Driver subfolder and returns the full
    // path, e.g. rel x100/Win8_x64/x100.inf gives ProgramDir followed by
    // /Driver/x100/Win8_x64/x100.inf.
    QString Pkg(const QString& rel, const QString& text) {
        const QString path = m_Folders.ProgramDir() + QStringLiteral("/Driver/") + rel;
        testsupport::WriteText(path, text);
        return path;
    }
    // Reads the whole log file again on each call, so a check sees every line written by earlier
    // calls in the same test.
    QString Log() { return testsupport::ReadText(Logging::LogFilePath(m_Folders.DataDir())); }

    testsupport::TempFolders m_Folders;
    QString m_Inf;
};

// A second add under the same port name fails; the failure is logged at INFO with the new address
// and port plus the number 183, and the same line reaches the debug output.
TEST_F(Lib_PrinterTest, AddingAnExistingPortFailsLogsTheStatusAndChangesNothing) {
    DebugCapture debug;
    ASSERT_TRUE(Lib_AddPrinterNetPort(QStringLiteral("Nubiport001"), QStringLiteral("127.0.0.1"), 9101));
    EXPECT_FALSE(Lib_AddPrinterNetPort(QStringLiteral("Nubiport001"), QStringLiteral("10.1.1.1"), 9999));
    const QString line = QStringLiteral("添加打印网络端口(Nubiport001 = 10.1.1.1:9999)失败：183");
    EXPECT_TRUE(Log().contains(QStringLiteral("[ INFO] ") + line)) << Log().toStdString();
    EXPECT_TRUE(debug.Text().contains(line));
    // The library leaves the spooler's last error set after the failure, so the caller can still
    // read it.
    EXPECT_EQ(SpoolerLastError(), SpoolerError::AlreadyExists); // left for the caller

    SpoolerPort info;
    // An upper-case lookup still finds the port, and it keeps the first address and port number,
    // which shows the failed add changed nothing.
    ASSERT_TRUE(Lib_GetNetPortInfo(QStringLiteral("NUBIPORT001"), info));
    EXPECT_EQ(info.host, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(info.portNumber, 9101);
    QString ip;
    EXPECT_TRUE(Lib_GetNetPortIP(QStringLiteral("Nubiport001"), ip));
    EXPECT_EQ(ip, QStringLiteral("127.0.0.1"));
    EXPECT_FALSE(Lib_GetNetPortInfo(QStringLiteral("FILE:"), info)); // not a TCP/IP port
    EXPECT_FALSE(Lib_GetNetPortIP(QStringLiteral("Nubiport002"), ip));
    EXPECT_TRUE(Lib_ExistPrintPort(QStringLiteral("nubiport001")));
    EXPECT_FALSE(Lib_ExistPrintPort(QStringLiteral("Nubiport002")));
}

// Takes one printer through its whole life: add, read back, change the port, the comment, the
// online state and the driver, then rename it.
TEST_F(Lib_PrinterTest, PrinterSettingsThroughTheSpoolerFunctions) {
    ASSERT_TRUE(Lib_AddPrinterNetPort(QStringLiteral("Nubiport001"), QStringLiteral("127.0.0.1"), 9101));
    ASSERT_TRUE(Lib_AddPrinterInstance(kDriver, QStringLiteral("Cloud 1"), QStringLiteral("Nubiport001"),
                                       QStringLiteral("SN00000001"), QStringLiteral("winprint")));
    // A name that differs only in letter case counts as taken, even with another port.
    EXPECT_FALSE(Lib_AddPrinterInstance(kDriver, QStringLiteral("cloud 1"), QStringLiteral("FILE:"), {}, {}));
    EXPECT_TRUE(Lib_ExistPrinter(QStringLiteral("CLOUD 1")));
    EXPECT_TRUE(Lib_ExistPrintDriver(QStringLiteral("veradyne x-100")));
    EXPECT_FALSE(Lib_ExistPrintDriver(QStringLiteral("Veradyne X-200")));

    EXPECT_EQ(Lib_GetPrinterPort(QStringLiteral("Cloud 1")), QStringLiteral("Nubiport001"));
    EXPECT_EQ(Lib_GetPrinterComment(QStringLiteral("Cloud 1")), QStringLiteral("SN00000001"));
    EXPECT_EQ(Lib_GetPrinterDriverName(QStringLiteral("Cloud 1")), kDriver);
    EXPECT_EQ(Lib_GetPrinterDriverNameLogged(QStringLiteral("Cloud 1")), kDriver);
    EXPECT_TRUE(Lib_GetPrinterDriverName(QStringLiteral("nobody")).isEmpty());

    QString old;
    // The previous port comes back through the out parameter.
    EXPECT_TRUE(Lib_ChangePrinterPort(QStringLiteral("Cloud 1"), QStringLiteral("FILE:"), old));
    EXPECT_EQ(old, QStringLiteral("Nubiport001"));
    old.clear();
    // Even on failure the current port is written to old; here that is FILE: from the change just
    // before.
    EXPECT_FALSE(Lib_ChangePrinterPort(QStringLiteral("Cloud 1"), {}, old)); // nothing to set
    EXPECT_EQ(old, QStringLiteral("FILE:"));
    // A port that does not exist is refused, and the printer keeps the port it had.
    EXPECT_FALSE(Lib_ChangePrinterPort(QStringLiteral("Cloud 1"), QStringLiteral("Nubiport005"), old));
    EXPECT_EQ(Lib_GetPrinterPort(QStringLiteral("Cloud 1")), QStringLiteral("FILE:"));

    EXPECT_TRUE(Lib_SetPrinterComment(QStringLiteral("Cloud 1"), QStringLiteral("SN2")));
    EXPECT_EQ(Lib_GetPrinterComment(QStringLiteral("Cloud 1")), QStringLiteral("SN2"));
    EXPECT_TRUE(Lib_OnLinePrinter(QStringLiteral("Cloud 1"), false));
    // The state is read through the spooler directly rather than the library, to check that the
    // change reached the backend.
    EXPECT_FALSE(Spooler().GetPrinter(QStringLiteral("Cloud 1"))->online);
    EXPECT_TRUE(Lib_OnLinePrinter(QStringLiteral("Cloud 1"), true));

    QString driver = QStringLiteral("Veradyne X-200");
    // On failure the driver argument is overwritten with the spooler's error text, so a caller
    // cannot reuse it as the name afterwards.
    EXPECT_FALSE(Lib_SetPrinterDriverName(QStringLiteral("Cloud 1"), driver));
    EXPECT_EQ(driver, SpoolerErrorText(SpoolerError::UnknownPrinterDriver)); // the system's text
    // This letter case differs from the installed driver, yet the change succeeds.
    driver = QStringLiteral("VERADYNE X-100");
    EXPECT_TRUE(Lib_SetPrinterDriverName(QStringLiteral("Cloud 1"), driver));

    // An empty new name and an empty old name are both refused.
    EXPECT_FALSE(Lib_ChangePrinterName(QStringLiteral("Cloud 1"), {}));
    EXPECT_FALSE(Lib_ChangePrinterName({}, QStringLiteral("X")));
    EXPECT_TRUE(Lib_ChangePrinterName(QStringLiteral("Cloud 1"), QStringLiteral("Cloud One")));
    EXPECT_FALSE(Lib_ExistPrinter(QStringLiteral("Cloud 1")));
    EXPECT_TRUE(Lib_ExistPrinter(QStringLiteral("Cloud One")));
}

// Reading the port or the comment of an empty name returns empty and writes one debug line per
// call; the count of 2 shows that both calls report it.
TEST_F(Lib_PrinterTest, ReadsWithAnEmptyNameWriteTheDebugLine) {
    DebugCapture debug;
    EXPECT_TRUE(Lib_GetPrinterPort({}).isEmpty());
    EXPECT_TRUE(Lib_GetPrinterComment({}).isEmpty());
    EXPECT_EQ(debug.Text().count(QStringLiteral("在檢查打印機【】的時候出錯了：0x00000709")), 2)
        << debug.Text().toStdString();
}

// Nothing accepts the job, so it stays queued and blocks the delete.
TEST_F(Lib_PrinterTest, APrinterWithAQueuedJobIsNotDeleted) {
    const int port = LoopbackSink::FreePort(); // nobody listens: the job stays queued
    ASSERT_TRUE(Lib_AddPrinterNetPort(QStringLiteral("Nubiport001"), QStringLiteral("127.0.0.1"), port));
    ASSERT_TRUE(Lib_AddPrinterInstance(kDriver, QStringLiteral("P"), QStringLiteral("Nubiport001"), {}, {}));
    ASSERT_GT(Lib_WriteRawStringToPrinter(QStringLiteral("P"), "job", QStringLiteral("doc")), 0);
    EXPECT_EQ(GetJobCount(QStringLiteral("P")), 1);

    // The message is seeded so the checks show it is overwritten on every outcome, and cleared on
    // success.
    QString message = QStringLiteral("stale");
    EXPECT_FALSE(Lib_DeletePrinter(QStringLiteral("P"), message));
    EXPECT_EQ(message, QStringLiteral("当前打印驱动还有打印任务，不能删除！"));
    EXPECT_TRUE(Lib_ExistPrinter(QStringLiteral("P")));
    EXPECT_TRUE(Spooler().GetPrinter(QStringLiteral("P"))->online); // left as it was

    // An unknown printer gives a different message, and its job count is 0 rather than an error
    // value.
    EXPECT_FALSE(Lib_DeletePrinter(QStringLiteral("nobody"), message));
    EXPECT_EQ(message, QStringLiteral("打开打印驱动失败！"));
    EXPECT_EQ(GetJobCount(QStringLiteral("nobody")), 0);

    ASSERT_TRUE(Lib_AddPrinterInstance(kDriver, QStringLiteral("Q"), QStringLiteral("FILE:"), {}, {}));
    // A lower-case name deletes the printer that was added as Q.
    EXPECT_TRUE(Lib_DeletePrinter(QStringLiteral("q"), message));
    EXPECT_TRUE(message.isEmpty());
    EXPECT_FALSE(Lib_ExistPrinter(QStringLiteral("Q")));
}

// 700000 bytes go through a file to a listening loopback sink and must arrive unchanged as one
// stream.
TEST_F(Lib_PrinterTest, RawOutputOfAFileArrivesByteExact) {
    LoopbackSink sink;
    ASSERT_TRUE(
        Lib_AddPrinterNetPort(QStringLiteral("Nubiport003"), QStringLiteral("127.0.0.1"), sink.Port()));
    ASSERT_TRUE(Lib_AddPrinterInstance(kDriver, QStringLiteral("P"), QStringLiteral("Nubiport003"), {}, {}));
    const QString file = m_Folders.DataDir() + QStringLiteral("/print.bin");
    // The file is written in its own scope, so QFile closes and flushes it before printing starts.
    const QByteArray data = spoolertest::Pattern(700000);
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
    }
    // Success is a positive value; the sink then waits for one completed stream.
    EXPECT_GT(Lib_WriteFileToPrinter(QStringLiteral("P"), file), 0);
    ASSERT_TRUE(sink.WaitStreams(1));
    EXPECT_TRUE(sink.Streams()[0] == data);
    // Return values tell the failures apart: -1 for an unknown or empty printer name, 0 for a file
    // that cannot be read.
    EXPECT_EQ(Lib_WriteFileToPrinter(QStringLiteral("nobody"), file), -1);
    EXPECT_EQ(Lib_WriteRawStringToPrinter({}, "x", QStringLiteral("d")), -1);
    EXPECT_EQ(Lib_WriteFileToPrinter(QStringLiteral("P"), file + QStringLiteral(".missing")), 0);
}

// The driver data file scans, through an installed driver.
TEST_F(Lib_PrinterTest, DriverVersionAndResolutionFromTheDataFile) {
    // One case per kind of data file: its text, the version and DPI expected, and a log line in
    // which %1 is replaced by the driver name and %2 by the installed data file path.
    struct Row {
        const char* what;
        QString file, text;
        QString version;
        int dpi;
        QString logLine;
    };
    // The cases cover a gpd with two versions (the first one wins), an unquoted version, xml that
    // names this driver or another one, resolutions with and without a comma or a DPI value, and a
    // ppd with neither; a DPI without a comma is logged but yields 0, and an empty log line means
    // the log is not checked.
    const Row rows[] = {
        {"GPD version", "a.gpd",
         "*GPDFileName: \"a.gpd\"\n*GPDFileVersion: \"1.2.0.7\"\n*GPDFileVersion: \"9\"\n", "1.2.0.7", 0,
         "[TRACE] 系统已安装的打印驱动（%1）GPD版本 = 1.2.0.7"},
        {"GPD line without quotes", "b.gpd", "*GPDFileVersion: 1.2\n", "", 0,
         "[ERROR] 出错了，在打印驱动（%1）的GPD文件（%2）中找不到版本号！"},
        {"XML version and resolution", "c.xml",
         "<Root>\n  <DriverInfo Name = \"%1\"  Version=\"2.0.1.0\" />\n"
         "  <Resolutions DefaultOption=\"R600\" DPI=\"600,600\">\n</Root>\n",
         "2.0.1.0", 600, "[TRACE] 系统已安装的喷墨打印驱动（%1）分辨率 = 600,600"},
        {"XML of another driver", "d.xml", "<DriverInfo Name=\"Other\" Version=\"3.0\"/>\n", "", 0, ""},
        {"XML without version", "e.xml", "<DriverInfo Name=\"%1\" Release=\"3.0\"/>\n", "", 0,
         "[ERROR] 出错了，在喷墨打印驱动（%1）的配置文件（%2）中找不到版本号！"},
        {"resolution without comma", "f.xml", "<Resolutions DefaultOption=\"x\" DPI=\"600\">\n", "", 0,
         "[TRACE] 系统已安装的喷墨打印驱动（%1）分辨率 = 600"},
        {"resolution without DPI", "g.xml", "<Resolutions DefaultOption=\"x\">\n", "", 0,
         "[ERROR] 出错了，在喷墨打印驱动（%1）的配置文件（%2）中找不到分辨率！"},
        {"PPD carries neither", "h.ppd", "*PPD-Adobe: \"4.3\"\n*ModelName: \"X\"\n", "", 0, ""},
    };
    for (const Row& r : rows) {
        // Each case installs its own driver, named by the file name after a fixed prefix, so the
        // cases cannot disturb each other.
        const QString name = QStringLiteral("Veradyne %1").arg(r.file);
        const QString pkg =
            Pkg(QStringLiteral("scan/") + r.file, QString(r.text).replace(QStringLiteral("%1"), name));
        ASSERT_TRUE(Spooler().InstallDriver(name, pkg)) << r.what;
        // Finds the data file path the spooler recorded at install time, which the expected log
        // lines name; the result is empty if the driver is not listed.
        const QString installed = [&] {
            for (const auto& d : Spooler().EnumDrivers())
                if (d.name == name)
                    return d.dataFile;
            return QString();
        }();
        EXPECT_EQ(GetSystemDriverGPDVersion(name), r.version) << r.what;
        EXPECT_EQ(GetSystemDriverMaxRes(name), r.dpi) << r.what;
        const QString line =
            QString(r.logLine).replace(QStringLiteral("%1"), name).replace(QStringLiteral("%2"), installed);
        if (!r.logLine.isEmpty()) {
            EXPECT_TRUE(Log().contains(line)) << r.what << "\n" << Log().toStdString();
        }
    }
    // The driver is found by name regardless of letter case.
    EXPECT_EQ(GetSystemDriverGPDVersion(QStringLiteral("VERADYNE A.GPD")), QStringLiteral("1.2.0.7"));
    EXPECT_TRUE(GetSystemDriverGPDVersion(QStringLiteral("Not installed")).isEmpty());
    // An unknown driver gives an empty version and 0 DPI.
    EXPECT_EQ(GetSystemDriverMaxRes(QStringLiteral("Not installed")), 0);
}

// Runs the real configuration program with the embedded spooler settings from SetUp. Each call
// writes a task file, runs the program on it, and reports the printer that appeared.
TEST_F(Lib_PrinterTest, PrintUIInstallsDriverAndPrinterThroughTheConfigurationProgram) {
    DebugCapture debug;
    const QString tool = testsupport::BinPath(QStringLiteral("nubitool"));
    const QString taskDir = m_Folders.DataDir() + QStringLiteral("/task");
    // A second driver package with its own version; only the program installs it.
    const QString inf = Pkg(QStringLiteral("x200/x200.inf"), QStringLiteral("[Veradyne]\n"));
    Pkg(QStringLiteral("x200/x200.gpd"), QStringLiteral("*GPDFileVersion: \"2.0.0.0\"\n"));
    ASSERT_TRUE(Lib_AddPrinterNetPort(QStringLiteral("Nubiport002"), QStringLiteral("127.0.0.1"), 9102));

    QString created;
    // 0 means success, and created receives the name the spooler actually gave.
    EXPECT_EQ(Lib_PrintUIAddPrinter(tool, taskDir, QStringLiteral("Cloud X"),
                                    QStringLiteral("Veradyne X-200"), inf, QStringLiteral("Nubiport002"), 0,
                                    created),
              0);
    EXPECT_EQ(created, QStringLiteral("Cloud X"));
    EXPECT_EQ(Lib_GetPrinterPort(created), QStringLiteral("Nubiport002"));
    EXPECT_EQ(Lib_GetPrinterDriverName(created), QStringLiteral("Veradyne X-200"));
    EXPECT_EQ(GetSystemDriverGPDVersion(QStringLiteral("Veradyne X-200")), QStringLiteral("2.0.0.0"));

    // The task file: one line, the print-UI argument string, CR LF.
    const QStringList tasks = QDir(taskDir).entryList(QDir::Files);
    // Checked after the first call only: exactly one file, named by twelve digits.
    ASSERT_EQ(tasks.size(), 1);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{12}$")).match(tasks[0]).hasMatch());
    const QString args =
        QStringLiteral(" printui.dll,PrintUIEntry /if /b \"Cloud X\" /f \"%1\" /r \"Nubiport002\" "
                       "/m \"Veradyne X-200\"")
            .arg(inf);
    // The file holds the argument string followed by CR LF, and the log records the same string
    // after rundll32.
    EXPECT_EQ(testsupport::ReadText(taskDir + QLatin1Char('/') + tasks[0]), args + QStringLiteral("\r\n"));
    EXPECT_TRUE(Log().contains(QStringLiteral("[ INFO] 添加打印机命令行参数：rundll32") + args));

    // The name is taken now: the spooler adds a suffix, and only names new since before count.
    // An empty port name means "FILE:".
    created.clear();
    EXPECT_EQ(Lib_PrintUIAddPrinter(tool, taskDir, QStringLiteral("Cloud X"),
                                    QStringLiteral("Veradyne X-200"), inf, {}, 0, created),
              0);
    // The spooler makes the name unique by appending a suffix, and created must report that
    // suffixed name.
    EXPECT_EQ(created, QStringLiteral("Cloud X (副本 1)"));
    EXPECT_EQ(Lib_GetPrinterPort(created), QStringLiteral("FILE:"));
    EXPECT_TRUE(debug.Text().contains(QStringLiteral("成功安装打印驱动以及驱动实例：Cloud X (副本 1) <1>")));
    EXPECT_TRUE(debug.Text().contains(QStringLiteral("Lib_UIAddPrinter >>>>>>>>>>>>>>>>>>")));

    // A program that cannot be started (the user declined the elevation): -1, nothing compared.
    created = QStringLiteral("stale");
    // A program path that does not exist returns -1 and clears created; the debug count stays at
    // 2, which comes from the two earlier successful runs only.
    EXPECT_EQ(Lib_PrintUIAddPrinter(m_Folders.ProgramDir() + QStringLiteral("/missing-tool"), taskDir,
                                    QStringLiteral("Cloud Y"), QStringLiteral("Veradyne X-200"), inf, {}, 0,
                                    created),
              -1);
    EXPECT_TRUE(created.isEmpty());
    EXPECT_EQ(debug.Text().count(QStringLiteral("RunCMD调用成功返回。")), 2);

    // The program ran but made no printer (a bad inf file): -1.
    EXPECT_EQ(Lib_PrintUIAddPrinter(tool, taskDir, QStringLiteral("Cloud Z"),
                                    QStringLiteral("Veradyne X-200"), inf + QStringLiteral(".missing"), {}, 0,
                                    created),
              -1);
    // created is emptied here too, and no printer of that name exists.
    EXPECT_TRUE(created.isEmpty());
    EXPECT_FALSE(Lib_ExistPrinter(QStringLiteral("Cloud Z")));
}

} // namespace
