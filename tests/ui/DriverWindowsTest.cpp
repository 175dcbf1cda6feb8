// The driver installation window against nubisim (the built catalogue served as packages) and
// the embedded spooler with nubitool; the printer settings window against the embedded spooler.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "base/Config.h"
#include "base/Lib_Log.h"
#include "base/Timing.h"
#include "drivers/Lib_File.h"
#include "drivers/Lib_Printer.h"
#include "platform/EmbeddedSpooler.h"
#include "support/NubisimProcess.h"
#include "support/ProgramSetup.h"
#include "support/TestSupport.h"
#include "ui/AccessibleTree.h"
#include "ui/ExceptionHandler.h"
#include "ui/frmInstallDriver.h"
#include "ui/frmMessageBoxL.h"
#include "ui/frmPrinterSetting.h"

namespace {

using json = nlohmann::json;
using testsupport::WaitUntil;

// Package from the build tree. Downloaded copies are compared with it by digest, and the printer
// settings fixture unpacks it directly.
const QString kPackage = QStringLiteral(NUBI_BIN_DIR "/Driver/vp58.zip");

// Hex SHA-256 of the file's whole contents, or an empty array when the file cannot be opened.
QByteArray Sha256Of(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly)
               ? QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex()
               : QByteArray();
}

// Each test gets fresh temporary folders and its own simulator process. The installation window
// queries that simulator over HTTP and installs into the embedded spooler.
class DriverWindowsTest : public ::testing::Test {
protected:
    testsupport::TempFolders folders;
    testsupport::NubisimProcess sim;
    // Scale in force before the test. TearDown puts it back because SetUp may raise it.
    double scale = Timing::Scale();

    void SetUp() override {
        // The driver service's 10 s read time-out would be 100 ms at the suite's scale, shorter
        // than a busy machine takes to answer; the windows' own delays stay short either way.
        Timing::SetScale(std::max(scale, 0.05));
        // Logs go into this test's data folder, which Log() reads back.
        Logging::Configure(folders.DataDir());
        // nubitool, started by the installation, must use the same backend.
        testsupport::UseEmbeddedSpooler();
        // ASSERT_NO_FATAL_FAILURE ends SetUp, and so the test, when an assertion inside the
        // linking or simulator helper failed.
        ASSERT_NO_FATAL_FAILURE(testsupport::LinkNubitool(folders));
        ASSERT_NO_FATAL_FAILURE(testsupport::StartCatalogueSim(sim));
    }
    void TearDown() override {
        // SetUp is undone in reverse: the spooler is cleared, logging is closed, and the original
        // time scale is restored last.
        SetSpooler(nullptr);
        Logging::Shutdown();
        Timing::SetScale(scale);
    }
    QString Log() {
        // Flushing first makes lines written moments ago visible in the file that is read.
        Logging::Flush();
        return testsupport::ReadText(Logging::LogFilePath(folders.DataDir()));
    }
    QStringList Files(const QString& folder) const {
        // Hidden files are listed too, so any leftover file in the folder makes the list
        // non-empty.
        return QDir(Paths::DataDir() + QLatin1Char('/') + folder).entryList(QDir::Files | QDir::Hidden);
    }
};

// Pressing the Enter key where focus is: the default button of a dialog answers it.
void PressKey(QWidget* window, Qt::Key key) {
    // Falls back to the window itself when nothing in the application has focus.
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window;
    QTest::keyClick(target, key);
}

// Catalogue path (printer type 0): StatusMessage1 carries the package URL. The package is saved
// under Driver with a Driver_ prefix and unpacked beside it. Driver_Instance becomes "ok" and the
// bar ends at 200, while the title still shows the download text.
TEST_F(DriverWindowsTest, CataloguePackageIsFetchedAndUnpacked) {
    TFormInstallDriver w;
    w.pinfo.printer_type = 0;
    w.pinfo.StatusMessage1 = sim.BaseUrl() + QStringLiteral("/files/vp58.zip");
    w.open();
    // On success the window closes itself; 30 s leaves room for download and unpacking on a slow
    // machine.
    ASSERT_TRUE(WaitUntil([&] { return !w.isVisible(); }, std::chrono::seconds(30)));
    EXPECT_EQ(w.result(), QDialog::Accepted);
    EXPECT_EQ(w.Driver_Instance, QStringLiteral("ok"));
    EXPECT_EQ(w.Progress()->value(), 200);
    EXPECT_EQ(w.InstallTitle()->text(), QStringLiteral("正在下载打印驱动......"));
    // Comparing digests checks the saved copy byte for byte against the build package.
    EXPECT_EQ(Sha256Of(Paths::DataDir() + QStringLiteral("/Driver/Driver_vp58.zip")), Sha256Of(kPackage));
    EXPECT_TRUE(QFileInfo::exists(Paths::DataDir() + QStringLiteral("/Driver/vp58/Win8_x64/vp58.inf")));
    EXPECT_TRUE(Log().contains(QStringLiteral("开始下载驱动文件：") + w.pinfo.StatusMessage1));
}

// The driver service names a package and its digest: it is downloaded (slowly, so the bar is
// seen moving), unpacked and installed, and the printer exists under the wanted name.
TEST_F(DriverWindowsTest, ServiceDriverIsDownloadedAndInstalled) {
    // For this SN the simulator answers with the package URL, a name with a version in
    // parentheses, and the package's real digest, so verification passes.
    ASSERT_TRUE(sim.SetDriver({{"sn", "NB20240001"},
                               {"url", "/files/vp58.zip"},
                               {"tn", "Veradyne VP-58 (2.1)"},
                               {"sha256", Sha256Of(kPackage).toStdString()}}));
    // 512-byte chunks every 5 ms stretch the transfer, so valueChanged fires at several points
    // between 10 and 100.
    ASSERT_TRUE(sim.Script({{"path", "/files/vp58.zip"}, {"chunk_bytes", 512}, {"chunk_interval_ms", 5}}));
    TFormInstallDriver w;
    w.pinfo.printer_type = 1;
    w.pinfo.SN = QStringLiteral("NB20240001");
    w.pinfo.DestPrintDriverInstance = QStringLiteral("前台票据打印机");
    std::vector<int> bar;
    // Every value the bar takes is recorded for the checks at the end.
    QObject::connect(w.Progress(), &QProgressBar::valueChanged, [&](int v) { bar.push_back(v); });
    w.open();
    // Every actionable control must carry an accessible name; any that lack one are printed.
    EXPECT_TRUE(a11y::UnnamedActionable(&w).isEmpty())
        << a11y::UnnamedActionable(&w).join(", ").toStdString();
    ASSERT_TRUE(WaitUntil([&] { return !w.isVisible(); }, std::chrono::seconds(30)));

    EXPECT_EQ(w.result(), QDialog::Accepted);
    EXPECT_EQ(w.Driver_Instance, QStringLiteral("前台票据打印机"));
    // The wanted instance name is kept, while the driver name loses the parenthesized "(2.1)" from
    // the service's answer.
    EXPECT_EQ(w.pinfo.DestPrintDriverInstance, QStringLiteral("前台票据打印机"));
    EXPECT_EQ(w.pinfo.DestPrintDriver, QStringLiteral("Veradyne VP-58"));
    EXPECT_TRUE(Lib_ExistPrinter(QStringLiteral("前台票据打印机")));
    // The new printer is attached to the FILE: port.
    EXPECT_EQ(Lib_GetPrinterPort(QStringLiteral("前台票据打印机")), QStringLiteral("FILE:"));
    EXPECT_EQ(w.InstallInfo()->text(), QStringLiteral("打印驱动安装完成"));
    // The service path keeps the package under Downloads, where the catalogue path used Driver.
    EXPECT_TRUE(QFileInfo::exists(Paths::DataDir() + QStringLiteral("/Downloads/vp58.zip")));
    EXPECT_TRUE(QDir(Paths::DataDir() + QStringLiteral("/PrintDrivers/Veradyne VP-58 ")).exists());
    // The download moves the bar between 10 and 100; unpacking puts it at 110, the end at 200.
    EXPECT_TRUE(std::any_of(bar.begin(), bar.end(), [](int v) { return v > 10 && v < 100; }));
    EXPECT_NE(std::find(bar.begin(), bar.end(), 110), bar.end());
    EXPECT_EQ(bar.back(), 200);
}

// OnDownloadProgress(received, total) maps the fraction onto 10..100. 100 of 200 is 50 %, giving
// 10 + 90 × 0.5 = 55, and 200 of 200 gives 100. With a total of 0, both the text and the bar stay
// as they were.
TEST_F(DriverWindowsTest, ProgressFillsTheBarFromTenToHundred) {
    TFormInstallDriver w;
    w.Progress()->setValue(7);
    w.OnDownloadProgress(5, 0); // total unknown: nothing changes
    EXPECT_EQ(w.Progress()->value(), 7);
    w.OnDownloadProgress(100, 200);
    EXPECT_EQ(w.InstallInfo()->text(), QStringLiteral("50 %"));
    EXPECT_EQ(w.Progress()->value(), 55);
    w.OnDownloadProgress(200, 200);
    EXPECT_EQ(w.InstallInfo()->text(), QStringLiteral("100 %"));
    EXPECT_EQ(w.Progress()->value(), 100);
}

// Every failure leaves the window open with a red text that says what failed; closing it then
// answers Cancel, and no package is left behind.
TEST_F(DriverWindowsTest, FailuresStayOpenWithTheirText) {
    // One failure scenario: the service's answer, an optional rule for the package transfer,
    // whether the service is unreachable, and the text and log line expected.
    struct Case {
        const char* name;
        json driver; // the driver service's answer
        json rule;   // scripted for the package; null: none
        bool unreachable;
        QString text;    // the information text starts with it
        QString logLine; // empty: none expected
    };
    const std::string sha = Sha256Of(kPackage).toStdString();
    const std::vector<Case> cases = {
        {"service unreachable", {}, nullptr, true, QStringLiteral("网络错误："), {}},
        {"service refuses",
         {{"code", 3}, {"msg", "无此型号"}},
         nullptr,
         false,
         QStringLiteral("服务器返回错误：3 无此型号"),
         {}},
        {"download cut",
         {{"url", "/files/vp58.zip"}},
         {{"truncate", 100}},
         false,
         QStringLiteral("驱动文件下载失败！\n网络错误：18"),
         QStringLiteral("驱动文件下载失败：18")},
        {"package missing",
         {{"url", "/files/none.zip"}},
         nullptr,
         false,
         QStringLiteral("驱动文件下载失败！\n服务器返回错误：404"),
         QStringLiteral("驱动文件下载失败：404")},
        {"digest differs",
         {{"url", "/files/vp58.zip"}, {"sha256", std::string(64, '0')}},
         nullptr,
         false,
         QStringLiteral("驱动文件下载失败！\n文件校验失败"),
         QStringLiteral("驱动文件下载失败：-2146889721")},
    };
    // All cases run in one test against one simulator, so each starts with a reset and reuses the
    // same SN.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sim.Reset());
        json driver = c.driver;
        // The SN is added to every answer so that the query for NB20240009 finds it.
        driver["sn"] = "NB20240009";
        ASSERT_TRUE(sim.SetDriver(driver));
        if (!c.rule.is_null()) {
            json rule = c.rule;
            // Every scripted rule targets the real package path.
            rule["path"] = "/files/vp58.zip";
            ASSERT_TRUE(sim.Script(rule));
        }
        // Points the driver service setting at a loopback port nothing listens on; the case ends
        // with sim.ConfigureClient() before the next case runs.
        if (c.unreachable)
            SaveSetting(Keys::DriverServerAddress,
                        QStringLiteral("http://127.0.0.1:%1").arg(testsupport::ClosedLoopbackPort()));
        TFormInstallDriver w;
        w.pinfo.printer_type = 1;
        w.pinfo.SN = QStringLiteral("NB20240009");
        w.open();
        // Failures are the red texts.
        ASSERT_TRUE(WaitUntil(
            [&] { return w.InstallInfo()->styleSheet().contains(QStringLiteral("#E02020")) && !w.Busy(); },
            std::chrono::seconds(30)));
        EXPECT_TRUE(w.InstallInfo()->text().startsWith(c.text)) << w.InstallInfo()->text().toStdString();
        EXPECT_TRUE(w.isVisible());
        if (!c.logLine.isEmpty()) {
            EXPECT_TRUE(Log().contains(c.logLine));
        }
        // No package, partial or complete, may remain after any failure.
        EXPECT_TRUE(Files(QStringLiteral("Downloads")).isEmpty())
            << Files(QStringLiteral("Downloads")).join(' ').toStdString();
        // Closing through the second close button hides the window and answers Rejected.
        w.CloseButton2()->click();
        EXPECT_FALSE(w.isVisible());
        EXPECT_EQ(w.result(), QDialog::Rejected);
        if (c.unreachable)
            sim.ConfigureClient();
    }
}

// No driver is set for this SN, so the answer names no package. The window stays on the query
// title with an empty information text and waits to be closed.
TEST_F(DriverWindowsTest, AnswerWithoutPackageWaitsToBeClosed) {
    TFormInstallDriver w;
    w.pinfo.printer_type = 1;
    w.pinfo.SN = QStringLiteral("NB20240009");
    w.open();
    // Waiting for the request to reach the simulator and for Busy() to clear ensures the answer
    // was handled before the texts are checked.
    ASSERT_TRUE(
        WaitUntil([&] { return !sim.RequestsTo(QStringLiteral("/NB20240009")).empty() && !w.Busy(); }));
    EXPECT_EQ(w.InstallTitle()->text(), QStringLiteral("查询驱动信息......"));
    EXPECT_TRUE(w.InstallInfo()->text().isEmpty());
    EXPECT_TRUE(w.isVisible());
    PressKey(&w, Qt::Key_Return); // the default button closes
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(w.result(), QDialog::Rejected);
}

// Escape during a download closes the window at once, ends the transfer and keeps nothing:
// neither a package nor a failure that nobody asked about.
TEST_F(DriverWindowsTest, EscapeDuringDownloadEndsIt) {
    // 512 KiB in 1024-byte chunks every 20 ms makes 512 chunks, about ten seconds, so Escape lands
    // well inside the transfer.
    const json file = sim.AddFile(QStringLiteral("big/driver.zip"), {}, 512 * 1024);
    ASSERT_TRUE(sim.SetDriver({{"sn", "NB20240009"}, {"url", "/files/big/driver.zip"}}));
    ASSERT_TRUE(
        sim.Script({{"path", "/files/big/driver.zip"}, {"chunk_bytes", 1024}, {"chunk_interval_ms", 20}}));
    TFormInstallDriver w;
    w.pinfo.printer_type = 1;
    w.pinfo.SN = QStringLiteral("NB20240009");
    w.open();
    // A bar value above 10 means bytes have started to arrive.
    ASSERT_TRUE(WaitUntil([&] { return w.Progress()->value() > 10; }));
    EXPECT_EQ(w.InstallTitle()->text(), QStringLiteral("下载打印驱动......"));
    PressKey(&w, Qt::Key_Escape);
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(w.result(), QDialog::Rejected);
    // The download object is released at once rather than left running after the window closed.
    EXPECT_EQ(w.m_download_T, nullptr);
    EXPECT_TRUE(Files(QStringLiteral("Downloads")).isEmpty());
    QTest::qWait(1); // anything still queued for the window runs now
    // A close the user asked for must not be logged as a download failure.
    EXPECT_FALSE(Log().contains(QStringLiteral("驱动文件下载失败")));
}

// --- printer settings window ------------------------------------------------------------------

class PrinterSettingTest : public ::testing::Test {
protected:
    testsupport::TempFolders folders;
    // Printer records served through the window's Printers hook: four bound to system printers and
    // one without.
    std::vector<TTPrinterInfo> registry;
    // Texts the window would have shown in an error box, collected instead.
    QStringList errorBoxes;
    // Each request to open property pages, as the printer name and whether defaults were asked
    // for.
    std::vector<std::pair<QString, bool>> pagesOpened;
    // What the message dialog showed, and it is answered with OK.
    QStringList messages;

    // Both packages are unpacked into PrintDrivers and their drivers installed. Then four FILE:
    // printers are added, three on the first driver and one on the second, each also recorded with
    // its SN.
    void SetUp() override {
        Logging::Configure(folders.DataDir());
        SetSpooler(std::make_unique<EmbeddedSpooler>());
        const QString dir = Paths::DataDir() + QStringLiteral("/PrintDrivers");
        ASSERT_TRUE(Lib_UnZipFile(kPackage, dir));
        ASSERT_TRUE(Lib_UnZipFile(QStringLiteral(NUBI_BIN_DIR "/Driver/vp80.zip"), dir));
        ASSERT_TRUE(Spooler().InstallDriver(QStringLiteral("Veradyne VP-58"),
                                            dir + QStringLiteral("/vp58/Win8_x64/vp58.inf")));
        ASSERT_TRUE(Spooler().InstallDriver(QStringLiteral("Veradyne VP-80"),
                                            dir + QStringLiteral("/vp80/Win8_x64/vp80.inf")));
        const struct {
            const char* sn;
            const char* name;
            const char* driver;
        } printers[] = {{"NB20240001", "Front", "Veradyne VP-58"},
                        {"NB20240002", "后厨标签打印机", "Veradyne VP-58"},
                        {"NB20240003", "仓库打印机", "Veradyne VP-80"},
                        {"NB20240004", "吧台打印机", "Veradyne VP-58"}};
        for (const auto& p : printers) {
            SpoolerPrinter sp;
            sp.name = QString::fromUtf8(p.name);
            sp.port = QStringLiteral("FILE:");
            sp.driver = QString::fromUtf8(p.driver);
            // On failure the spooler's last error is printed.
            ASSERT_TRUE(Spooler().AddPrinter(sp)) << Spooler().LastError().toStdString();
            TTPrinterInfo info;
            info.SN = QString::fromUtf8(p.sn);
            info.DestPrintDriverInstance = sp.name;
            info.DestPrintDriver = sp.driver;
            registry.push_back(info);
        }
        TTPrinterInfo unbound; // registered, but without a system printer
        unbound.SN = QStringLiteral("NB20240005");
        unbound.DestPrintDriver = QStringLiteral("Veradyne VP-58");
        registry.push_back(unbound);
    }
    void TearDown() override {
        SetSpooler(nullptr);
        Logging::Shutdown();
    }

    // Replaces the window's printer list, error box and property page hooks with fixture
    // recorders, and sets the printer being edited; every test calls it before open().
    void Prepare(TFormPrinterSetting& w, const TTPrinterInfo& printer) {
        w.Printers = [this] { return registry; };
        w.ShowErrorBox = [this](const QString& text) { errorBoxes << text; };
        w.OpenPrinterPages = [this](const QString& name, bool defaults) {
            pagesOpened.emplace_back(name, defaults);
        };
        w.m_PrinterInfo = printer;
        // The message dialog is modal: answer it as soon as it shows.
        auto* answer = new QTimer(&w);
        QObject::connect(answer, &QTimer::timeout, &w, [this, &w] {
            TFormMessageBoxL* box = w.MessageBox();
            if (box->isVisible()) {
                // Recorded as "title/text", the form the tests compare against.
                messages << box->TitleLabel()->text() + QLatin1Char('/') + box->TextLabel()->text();
                box->OkButton()->click();
            }
        });
        answer->start(5);
    }
    // Returns the team-work box whose accessible name contains the SN, or nullptr when none does.
    QCheckBox* BoxFor(TFormPrinterSetting& w, const QString& sn) {
        for (QCheckBox* b : w.m_CB_TeamWork)
            if (b->accessibleName().contains(sn))
                return b;
        return nullptr;
    }
};

// Candidates are the other bound printers on the same driver, NB20240002 and NB20240004. The
// unbound NB20240005 and the edited printer itself are not offered.
TEST_F(PrinterSettingTest, ShowsThePrinterAndItsTeamWorkCandidates) {
    TTPrinterInfo printer = registry[0];
    printer.JobTransmitAllocation = jtaInternetPriority;
    // A 9-character entry and the SN of a printer with another driver are dropped.
    printer.TeamWorkSN = QStringLiteral("NB2024000,NB20240002,NB20240003");
    TFormPrinterSetting w;
    Prepare(w, printer);
    w.open();

    EXPECT_EQ(w.NameEdit()->text(), QStringLiteral("Front"));
    EXPECT_TRUE(w.InternetFirst()->isChecked());
    EXPECT_EQ(w.PriorityHeading()->toolTip(), QStringLiteral("1"));
    EXPECT_EQ(w.m_TeamWorkSN_Available,
              (QStringList{QStringLiteral("NB20240002"), QStringLiteral("NB20240004")}));
    EXPECT_EQ(w.m_TeamWorkingSN, QStringList{QStringLiteral("NB20240002")});
    ASSERT_EQ(w.m_CB_TeamWork.size(), 2u);
    // The two boxes sit in one row, 320 − 48 = 272 pixels apart, so the panel needs only one row's
    // height, 60.
    EXPECT_EQ(w.m_CB_TeamWork[0]->pos(), QPoint(48, 34));
    EXPECT_EQ(w.m_CB_TeamWork[1]->pos(), QPoint(320, 34));
    EXPECT_EQ(w.m_LBL_TeamWork[1]->text(), QStringLiteral("吧台打印机(NB20240004)"));
    EXPECT_EQ(w.TeamWorkPanel()->height(), 60);
    // Of the configured SNs only NB20240002 survives, so only the first box starts ticked.
    EXPECT_TRUE(w.m_CB_TeamWork[0]->isChecked());
    EXPECT_FALSE(w.m_CB_TeamWork[1]->isChecked());
    EXPECT_FALSE(w.NoCandidates()->isVisible());
    // The papers of the printer are read, the current one found, and not offered.
    EXPECT_GT(w.Papers()->count(), 10);
    // m_OriginPaperIndex points at the combo entry that matches the printer's default form name.
    EXPECT_EQ(w.Papers()->itemText(w.m_OriginPaperIndex),
              Spooler().GetDefaultDevMode(QStringLiteral("Front"))->formName);
    EXPECT_FALSE(w.Papers()->isVisible());
    EXPECT_TRUE(a11y::UnnamedActionable(&w).isEmpty())
        << a11y::UnnamedActionable(&w).join(", ").toStdString();

    // Clicking a label ticks its box; the list is rebuilt without the dropped entries.
    QTest::mouseClick(w.m_LBL_TeamWork[1], Qt::LeftButton);
    EXPECT_TRUE(w.m_CB_TeamWork[1]->isChecked());
    // TeamWorkSN is rebuilt from the ticked boxes in candidate order, so the short entry and
    // NB20240003 vanish at the first change.
    EXPECT_EQ(w.m_PrinterInfo.TeamWorkSN, QStringLiteral("NB20240002,NB20240004"));
    w.m_CB_TeamWork[0]->click();
    EXPECT_EQ(w.m_PrinterInfo.TeamWorkSN, QStringLiteral("NB20240004"));
    w.LanFirst()->click();
    EXPECT_EQ(w.m_PrinterInfo.JobTransmitAllocation, jtaEnternetPriority);

    // The properties button opens the pages without defaults; a double click on the title opens
    // them with defaults.
    w.PropertiesButton()->click();
    QTest::mouseDClick(w.TitleLabel(), Qt::LeftButton);
    EXPECT_EQ(pagesOpened, (std::vector<std::pair<QString, bool>>{{QStringLiteral("Front"), false},
                                                                  {QStringLiteral("Front"), true}}));

    PressKey(&w, Qt::Key_Escape);
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(w.result(), QDialog::Rejected);
    EXPECT_TRUE(w.m_CB_TeamWork.empty()); // freed at closing
}

// The second driver's printer shares its driver with no other, so the panel is hidden and the
// no-candidates notice shown. Exactly one priority button is checked.
TEST_F(PrinterSettingTest, WithoutCandidatesSaysSo) {
    TFormPrinterSetting w;
    Prepare(w, registry[2]); // the only VP-80
    w.open();
    EXPECT_TRUE(w.NoCandidates()->isVisible());
    EXPECT_FALSE(w.TeamWorkPanel()->isVisible());
    EXPECT_TRUE(w.LanFirst()->isChecked() != w.InternetFirst()->isChecked());
}

// The name is checked on every text change, case-insensitively against registered instance names,
// the printer's own name included, as "FRONT" shows. Typing "Front" exactly clears the warning.
TEST_F(PrinterSettingTest, NameInUseDisablesOk) {
    TFormPrinterSetting w;
    Prepare(w, registry[0]);
    w.open();
    struct Step {
        const char* typed;
        QString warning;
        bool okEnabled;
    } steps[] = {
        {"后厨标签打印机", QStringLiteral("该名称已被使用"), false},
        {"FRONT", QStringLiteral("该名称已被使用"), false},  // its own name in other letter case
        {"Front 2", QStringLiteral("该名称已被使用"), true}, // free: OK again; the text stays
        {"", QString(), true},
        {"Front", QString(), true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.typed);
        w.NameEdit()->setText(QString::fromUtf8(s.typed));
        EXPECT_EQ(w.NameWarning()->text(), s.warning);
        EXPECT_EQ(w.OkButton()->isEnabled(), s.okEnabled);
    }
    // An empty name passes the live check, but OK refuses it with a prompt in the warning label,
    // and the window stays.
    w.NameEdit()->clear();
    w.OkButton()->click();
    EXPECT_EQ(w.NameWarning()->text(), QStringLiteral("请输入新的名字"));
    EXPECT_TRUE(w.isVisible());
}

// A name of only spaces counts as empty. The message box reports it (answered by the fixture
// timer), the field is cleared, the window stays fully opaque and the printer keeps its name.
TEST_F(PrinterSettingTest, BlankNameIsRefusedAndTheWindowStays) {
    TFormPrinterSetting w;
    Prepare(w, registry[0]);
    w.open();
    w.NameEdit()->setText(QStringLiteral("   "));
    w.OkButton()->click();
    EXPECT_EQ(messages,
              QStringList{QStringLiteral("出错了/输入的名字无效！\r\n名字不能超过20个字符，不能为空格！")});
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(w.NameEdit()->text().isEmpty());
    EXPECT_DOUBLE_EQ(w.windowOpacity(), 1.0);
    EXPECT_TRUE(Lib_ExistPrinter(QStringLiteral("Front")));
}

TEST_F(PrinterSettingTest, RenameByKeyboard) {
    TFormPrinterSetting w;
    Prepare(w, registry[0]);
    w.open();
    w.NameEdit()->setFocus();
    w.NameEdit()->selectAll();
    // The typed name has spaces at both ends; the rename stores it trimmed.
    QTest::keyClicks(w.NameEdit(), QStringLiteral("  Front desk "));
    PressKey(&w, Qt::Key_Return); // OK is the default button
    ASSERT_TRUE(WaitUntil([&] { return !w.isVisible(); }));
    EXPECT_EQ(w.result(), QDialog::Accepted);
    EXPECT_EQ(messages, QStringList{QStringLiteral("提示/打印机属性设置成功。")});
    EXPECT_FALSE(Lib_ExistPrinter(QStringLiteral("Front")));
    EXPECT_TRUE(Lib_ExistPrinter(QStringLiteral("Front desk")));
    // The renamed printer keeps its SN as the system printer's comment.
    EXPECT_EQ(Lib_GetPrinterComment(QStringLiteral("Front desk")), QStringLiteral("NB20240001"));
    EXPECT_EQ(w.m_PrinterInfo.DestPrintDriverInstance, QStringLiteral("Front desk"));
}

// The printer is deleted after the window opened, so the rename fails. An error message is shown,
// the window still closes with Accepted, and no printer of the new name appears.
TEST_F(PrinterSettingTest, FailedRenameIsReportedAndTheWindowEnds) {
    TFormPrinterSetting w;
    Prepare(w, registry[1]);
    w.open();
    QString message;
    ASSERT_TRUE(
        Lib_DeletePrinter(QStringLiteral("后厨标签打印机"), message)); // gone behind the window's back
    w.NameEdit()->setText(QStringLiteral("新后厨"));
    w.OkButton()->click();
    ASSERT_TRUE(WaitUntil([&] { return !w.isVisible(); }));
    EXPECT_EQ(w.result(), QDialog::Accepted);
    EXPECT_EQ(messages, QStringList{QStringLiteral("出错了/打印机属性设置失败！")});
    EXPECT_FALSE(Lib_ExistPrinter(QStringLiteral("新后厨")));
}

// A spooler whose default settings name no paper at all.
class NoPaperSpooler : public EmbeddedSpooler {
public:
    // Every printer gets a default-constructed dev-mode, so no paper is named in it.
    std::optional<SpoolerDevMode> GetDefaultDevMode(const QString&) override { return SpoolerDevMode{}; }
};

TEST_F(PrinterSettingTest, SettingsWithoutPaperAreAnError) {
    // Replaces the fixture's spooler for this test only; TearDown clears it.
    SetSpooler(std::make_unique<NoPaperSpooler>());
    QStringList reported;
    // The exception hook is swapped for a recorder and restored right after open(), so no capture
    // of the local list stays installed once the test ends.
    const auto saved = UnhandledException::ShowBox;
    UnhandledException::ShowBox = [&](const QString& text) { reported << text; };
    TFormPrinterSetting w;
    Prepare(w, registry[0]);
    w.open();
    UnhandledException::ShowBox = saved;
    ASSERT_EQ(reported.size(), 1);
    // The error is raised while the paper list is filled and reported exactly once. Opening then
    // carries on with no current paper index.
    EXPECT_TRUE(reported[0].contains(QStringLiteral("获取纸张信息出错，DM值没有指定任何纸张标志信息：0")));
    EXPECT_EQ(w.m_OriginPaperIndex, -1);
    EXPECT_EQ(w.NameEdit()->text(), QStringLiteral("Front")); // the window still opens
}

} // namespace
