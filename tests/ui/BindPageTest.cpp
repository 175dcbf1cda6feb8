// The bind page of the main window against nubisim, the built driver catalogue and the
// embedded spooler with nubitool: typed (or tabbed) like a user, its notices answered like one.
#include "ui/BindPage.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/CloudPrintService.h"
#include "app/TestPrint.h"
#include "base/Config.h"
#include "base/Flags.h"
#include "base/Lib_Log.h"
#include "base/MainThread.h"
#include "base/Timing.h"
#include "cloud/AppInfo.h"
#include "drivers/InboxDriverInfo.h"
#include "drivers/Lib_File.h"
#include "drivers/Lib_Printer.h"
#include "drivers/PrintDriverManager.h"
#include "platform/EmbeddedSpooler.h"
#include "status/NetPrinterStatus_Lan.h"
#include "support/NubisimProcess.h"
#include "support/ProgramSetup.h"
#include "support/TestSupport.h"
#include "ui/AccessibleTree.h"
#include "ui/FramePrinterInfo.h"
#include "ui/NavEntry.h"
#include "ui/frmInstallDriver.h"
#include "ui/frmMain2.h"
#include "ui/frmMessageBoxL.h"
#include "ui/frmSearchPrinter2.h"
#include "ui/frmTransparentBG.h"

namespace {

using json = nlohmann::json;
using testsupport::WaitUntil;
using namespace std::chrono_literals;

const QString kReceipt = QStringLiteral("CTL0000078");  // the catalogue's Veradyne VP-80
const QString kServerSN = QStringLiteral("SRV0000099"); // a model only the service knows
const QString kPackage = QStringLiteral(NUBI_BIN_DIR "/Driver/vp58.zip");
constexpr auto kWait = 30s;

QByteArray Sha256Of(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly)
               ? QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex()
               : QByteArray();
}

QString WrongCode(const QString& sn) {
    return TAppInfo::SnCheckCode(sn) == QStringLiteral("0000") ? QStringLiteral("0001")
                                                               : QStringLiteral("0000");
}

// Keys as typed; characters outside ASCII arrive as an input method delivers them, as text.
void TypeKeys(QWidget* w, const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() < 128)
            QTest::keyClick(w, c.toLatin1());
        else
            QTest::sendKeyEvent(QTest::Click, w, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

// Answers the program's dialogs as a user would: reads each notice and presses its OK, lets a
// wait notice close by itself, and closes a driver window that stopped on an error.
class Answerer {
public:
    struct Notice {
        QString title, text;
    };
    Answerer(TFormMessageBoxL* box, TFormInstallDriver* driver) {
        m_Timer.setInterval(20);
        QObject::connect(&m_Timer, &QTimer::timeout, [this, box, driver] {
            if (box->isVisible() && m_Open != box->TextLabel()->text()) {
                m_Open = box->TextLabel()->text();
                notices.push_back({box->TitleLabel()->text(), m_Open});
            }
            if (!box->isVisible())
                m_Open.clear();
            if (box->isVisible() && box->OkButton()->isVisible())
                box->OkButton()->click();
            if (driver->isVisible() && driver->InstallInfo()->text().contains(QStringLiteral("失败")) &&
                driver->CloseButton2()->isEnabled()) {
                driverFailures << driver->InstallInfo()->text();
                driver->CloseButton2()->click();
            }
            if (onTick)
                onTick();
        });
        m_Timer.start();
    }
    // Runs on every tick as well: a test's own way with a window the answerer does not know.
    std::function<void()> onTick;
    bool Saw(const QString& text) const {
        return std::any_of(notices.begin(), notices.end(), [&](const Notice& n) { return n.text == text; });
    }
    std::vector<Notice> notices;
    QStringList driverFailures;

private:
    QTimer m_Timer;
    QString m_Open;
};

class BindPageTest : public ::testing::Test {
protected:
    testsupport::TempFolders folders;
    testsupport::NubisimProcess sim;
    double scale = Timing::Scale();
    std::unique_ptr<TInboxDriverInfo> catalogue;
    std::unique_ptr<TCloudPrintService> service;
    std::unique_ptr<TPrintDriverManager> drivers;
    std::unique_ptr<TFormMain2> main;
    std::unique_ptr<TFormTransparentBG> overlay;
    std::unique_ptr<TFormMessageBoxL> box;
    std::unique_ptr<TFormInstallDriver> driverWindow;
    std::unique_ptr<TFormSearchPrinter2> searchWindow;
    std::unique_ptr<Answerer> answers;
    QStringList errorBoxes, reported;
    TBindPage* page = nullptr;

    void SetUp() override {
        // The service's read time-outs stay longer than a busy machine takes to answer.
        Timing::SetScale(std::max(scale, 0.05));
        Flags::SetProgramRunning(true);
        MainThread::Reopen();
        Logging::Configure(folders.DataDir());
        testsupport::UseEmbeddedSpooler();
        ASSERT_NO_FATAL_FAILURE(testsupport::CopyDriverCatalogue(folders));
        ASSERT_NO_FATAL_FAILURE(testsupport::LinkNubitool(folders));
        ASSERT_NO_FATAL_FAILURE(testsupport::StartCatalogueSim(sim));
        ASSERT_TRUE(sim.SetPrinter({{"sn", kServerSN.toStdString()},
                                    {"devicetype_id", 1050},
                                    {"devicetype_name", "VERADYNE XP-99"}}));

        catalogue = std::make_unique<TInboxDriverInfo>(false);
        ServiceFactories f;
        f.catalogue = catalogue.get();
        f.queryDeviceModel = DefaultServiceFactories().queryDeviceModel;
        service = std::make_unique<TCloudPrintService>(f);
        drivers = std::make_unique<TPrintDriverManager>();

        TMainWindowLinks links;
        links.MaxCloudPrinter = 4;
        links.Printers = [this] { return service->Printers(); };
        links.UpdateAllDriverInstance = [this] { service->UpdateAllDriverInstance(); };
        links.RefreshSystemPrinter = [this] { drivers->RefreshSystemPrinter(); };
        links.ListenerActive = [] { return true; };
        links.Service = service.get();
        links.Catalogue = catalogue.get();
        links.Drivers = drivers.get();
        main = std::make_unique<TFormMain2>(links, QStringList{});
        overlay = std::make_unique<TFormTransparentBG>();
        box = std::make_unique<TFormMessageBoxL>();
        driverWindow = std::make_unique<TFormInstallDriver>();
        searchWindow = std::make_unique<TFormSearchPrinter2>();
        main->SetDialogs(overlay.get(), box.get());
        main->SetBindWindows(driverWindow.get(), searchWindow.get());
        page = main->BindPage();
        page->ShowErrorBox = [this](const QString& text) { errorBoxes << text; };
        page->ReportError = [this](const QString& text) { reported << text; };
        answers = std::make_unique<Answerer>(box.get(), driverWindow.get());

        main->show();
        main->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(main.get()));
        main->NavEntry(1)->click();
        ASSERT_EQ(main->Pages()->currentWidget(), page);
    }
    void TearDown() override {
        answers.reset();
        main.reset();
        searchWindow.reset();
        driverWindow.reset();
        box.reset();
        overlay.reset();
        drivers.reset();
        service.reset();
        catalogue.reset();
        SetSpooler(nullptr);
        Logging::Shutdown();
        Timing::SetScale(scale);
    }

    QString Log() {
        Logging::Flush();
        return testsupport::ReadText(Logging::LogFilePath(folders.DataDir()));
    }
    // Types into a field as the keyboard would and leaves it with Tab.
    void Type(QLineEdit* field, const QString& text) {
        // Focus moves (and fields are left) only in the active window; a closed dialog may
        // not hand the activation back on the offscreen platform.
        main->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(main.get()));
        field->setFocus();
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        TypeKeys(field, text);
        QTest::keyClick(field, Qt::Key_Tab);
        ASSERT_TRUE(WaitUntil([&] { return !page->Busy(); }, kWait));
    }
    void Fill(const QString& sn, const QString& code, const QString& name) {
        Type(page->SNEdit(), sn);
        Type(page->CheckCodeEdit(), code);
        Type(page->NameEdit(), name);
    }
    void Bind() {
        page->BindButton()->click();
        ASSERT_TRUE(
            WaitUntil([&] { return !page->Busy() && !overlay->isVisible() && !box->isVisible(); }, kWait));
    }
    bool Registered(const QString& sn, TTPrinterInfo* out = nullptr) {
        TTPrinterInfo p;
        const bool found = service->GetPrinterInfoFromSN(sn, p);
        if (out)
            *out = p;
        return found;
    }
    QStringList CardNames() const {
        QStringList names;
        for (const TFramePrinterInfo* c : main->m_frm)
            if (c->isVisibleTo(main->CardList()))
                names << c->m_PrinterInfo.DestPrintDriverInstance;
        return names;
    }
};

// Bound by keyboard alone: the registry entry, its port, the print queue on that port, the card
// among the printers with a driver, and a test print reaching the printer's loopback port.
TEST_F(BindPageTest, CataloguePrinterIsBoundEndToEndByKeyboard) {
    QTcpServer receiver;
    ASSERT_TRUE(receiver.listen(QHostAddress::LocalHost, 9101)) << receiver.errorString().toStdString();
    QByteArray received;
    QObject::connect(&receiver, &QTcpServer::newConnection, [&] {
        QTcpSocket* s = receiver.nextPendingConnection();
        QObject::connect(s, &QTcpSocket::readyRead, [&received, s] { received += s->readAll(); });
    });

    EXPECT_TRUE(a11y::UnnamedActionable(page).isEmpty())
        << a11y::UnnamedActionable(page).join(", ").toStdString();
    page->SNEdit()->setFocus();
    QTest::keyClicks(page->SNEdit(), kReceipt.toLower());
    EXPECT_EQ(page->SNEdit()->text(), kReceipt) << "shown in upper case";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), page->CheckCodeEdit());
    QTest::keyClicks(page->CheckCodeEdit(), TAppInfo::SnCheckCode(kReceipt).toLower());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), page->NameEdit());
    QTest::keyClicks(page->NameEdit(), QStringLiteral("Kitchen"));
    EXPECT_EQ(page->BindButtonColour(), QColor(0x8958FF)) << "ready look";
    QTest::keyClick(page->NameEdit(), Qt::Key_Return);
    ASSERT_TRUE(WaitUntil([&] { return answers->Saw(QStringLiteral("绑定云打印机成功。")); }, kWait));
    ASSERT_TRUE(WaitUntil([&] { return !page->Busy() && !box->isVisible(); }, kWait));

    EXPECT_TRUE(answers->Saw(QStringLiteral("正在安装打印驱动，请稍候。")));
    TTPrinterInfo p;
    ASSERT_TRUE(Registered(kReceipt, &p));
    EXPECT_EQ(p.SrcLocalPort, 9101);
    EXPECT_EQ(p.DestPrintDriver, QStringLiteral("Veradyne VP-80"));
    EXPECT_EQ(Lib_GetPrinterDriverName(QStringLiteral("Kitchen")), QStringLiteral("Veradyne VP-80"));
    EXPECT_EQ(Lib_GetPrinterComment(QStringLiteral("Kitchen")), kReceipt);
    SpoolerPort port;
    ASSERT_TRUE(Lib_GetNetPortInfo(Lib_GetPrinterPort(QStringLiteral("Kitchen")), port));
    EXPECT_EQ(port.host, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(port.portNumber, 9101);
    EXPECT_TRUE(Log().contains(QStringLiteral("已添加（互联网）云打印机：") + kReceipt));
    EXPECT_TRUE(Log().contains(QStringLiteral("通过（%1）获取到的MQTT连接信息：ClientName=").arg(kReceipt)));

    // Back on the printer page, the card among the printers with a driver; the fields emptied.
    EXPECT_EQ(main->Pages()->currentIndex(), 0);
    EXPECT_TRUE(main->GroupLabel(0)->isChecked());
    EXPECT_EQ(CardNames(), QStringList{QStringLiteral("Kitchen")});
    EXPECT_TRUE(page->SNEdit()->text().isEmpty());
    EXPECT_TRUE(page->NameEdit()->text().isEmpty());

    // The delayed save writes the record once the queue is known.
    ASSERT_TRUE(WaitUntil(
        [&] { return testsupport::ReadText(Paths::DataIni()).contains(QStringLiteral("SN=") + kReceipt); },
        kWait));

    service->UpdateAllDriverInstance();
    ASSERT_TRUE(Registered(kReceipt, &p));
    const TestPrint::TSent sent = TestPrint::Send(*catalogue, p, QStringLiteral("测试"));
    EXPECT_EQ(sent.via, QStringLiteral("Kitchen"));
    QFile testPage(sent.file);
    ASSERT_TRUE(testPage.open(QIODevice::ReadOnly));
    const QByteArray expected = testPage.readAll();
    EXPECT_TRUE(WaitUntil([&] { return received.size() >= expected.size(); }, kWait));
    EXPECT_EQ(received, expected);
    EXPECT_TRUE(errorBoxes.isEmpty()) << errorBoxes.join(' ').toStdString();
    EXPECT_TRUE(reported.isEmpty()) << reported.join(' ').toStdString();
}

// A model only the service knows: the SN lookup says so, the driver window downloads the
// service's package (its digest checked), installs it and makes the queue; registration puts
// the queue on the printer's loopback port.
TEST_F(BindPageTest, ServerDriverPrinterIsDownloadedAndInstalled) {
    ASSERT_TRUE(sim.SetDriver({{"sn", kServerSN.toStdString()},
                               {"url", "/files/vp58.zip"},
                               {"tn", "Veradyne VP-58 (2.1)"},
                               {"sha256", Sha256Of(kPackage).toStdString()}}));
    // While the service is asked the page is disabled and shows that it is busy; the focus
    // comes back to where the user went.
    ASSERT_TRUE(sim.Script({{"path", "CheckPrinterByPCCloud"}, {"delay_ms", 300}, {"times", 1}}));
    page->SNEdit()->setFocus();
    TypeKeys(page->SNEdit(), kServerSN);
    QTest::keyClick(page->SNEdit(), Qt::Key_Tab);
    EXPECT_TRUE(page->Busy());
    EXPECT_FALSE(page->SNEdit()->isEnabled());
    EXPECT_FALSE(page->BindButton()->isEnabled());
    EXPECT_TRUE(page->BusyBar()->isVisible());
    EXPECT_EQ(page->SNMessage()->text(), QStringLiteral("正在查询驱动信息……"));
    ASSERT_TRUE(WaitUntil([&] { return !page->Busy(); }, kWait));
    EXPECT_TRUE(page->SNEdit()->isEnabled());
    EXPECT_FALSE(page->BusyBar()->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), page->CheckCodeEdit());
    EXPECT_EQ(page->m_printer_type, 1);
    EXPECT_TRUE(page->SNMessage()->text().isEmpty());
    Type(page->CheckCodeEdit(), TAppInfo::SnCheckCode(kServerSN));
    Type(page->NameEdit(), QStringLiteral("前台"));
    Bind();

    EXPECT_TRUE(answers->Saw(QStringLiteral("绑定打印机成功。")));
    TTPrinterInfo p;
    ASSERT_TRUE(Registered(kServerSN, &p));
    EXPECT_EQ(p.printer_type, 1);
    EXPECT_EQ(p.ServerPrinterInfo.DeviceTypeId, 1050);
    EXPECT_EQ(p.ServerPrinterInfo.DeviceTypeName, QStringLiteral("VERADYNE XP-99"));
    EXPECT_EQ(p.DestPrintDriver, QStringLiteral("Veradyne VP-58"));
    EXPECT_EQ(p.DestPrintDriverInstance, QStringLiteral("前台"));
    EXPECT_TRUE(Lib_ExistPrinter(QStringLiteral("前台")));
    EXPECT_EQ(Lib_GetPrinterPort(QStringLiteral("前台")), TPrintDriverManager::LocalPortName(p.SrcLocalPort));
    EXPECT_TRUE(QFileInfo::exists(Paths::DataDir() + QStringLiteral("/Downloads/vp58.zip")));
    EXPECT_EQ(main->Pages()->currentIndex(), 0);
    EXPECT_TRUE(reported.isEmpty()) << reported.join(' ').toStdString();
}

// A six-character SN: the driver window is given the model the service names, the registration
// keeps the SN as typed; a model text that names no model of ours ends the bind with an error.
TEST_F(BindPageTest, SixCharacterSNTakesTheServicesModelName) {
    const QString sn = QStringLiteral("SRV099"), odd = QStringLiteral("SRV098");
    ASSERT_TRUE(sim.SetPrinter(
        {{"sn", sn.toStdString()}, {"devicetype_id", 1050}, {"devicetype_name", "Veradyne XP-6"}}));
    ASSERT_TRUE(sim.SetPrinter(
        {{"sn", odd.toStdString()}, {"devicetype_id", 1050}, {"devicetype_name", "Other XP"}}));
    ASSERT_TRUE(sim.SetDriver(
        {{"sn", "XP-6"}, {"url", "/files/vp58.zip"}, {"sha256", Sha256Of(kPackage).toStdString()}}));
    Fill(sn, TAppInfo::SnCheckCode(sn), QStringLiteral("Six"));
    EXPECT_EQ(page->m_printer_type, 1);
    Bind();
    EXPECT_TRUE(answers->Saw(QStringLiteral("绑定打印机成功。")));
    TTPrinterInfo p;
    ASSERT_TRUE(Registered(sn, &p));
    EXPECT_EQ(p.SN, sn);
    EXPECT_TRUE(Lib_ExistPrinter(QStringLiteral("Six")));
    EXPECT_FALSE(sim.RequestsTo(QStringLiteral("/XP-6")).empty()) << "the driver asked by model";

    main->NavEntry(1)->click();
    Fill(odd, TAppInfo::SnCheckCode(odd), QStringLiteral("Odd"));
    Bind();
    ASSERT_EQ(reported.size(), 1);
    EXPECT_EQ(reported[0], QStringLiteral("服务器返回的打印机型号信息不正确：Other XP"));
    EXPECT_FALSE(Registered(odd));
    EXPECT_FALSE(Lib_ExistPrinter(QStringLiteral("Odd")));
    EXPECT_TRUE(page->BindButton()->isEnabled());
}

// The input check in its order, as the messages show it after pressing "绑定".
TEST_F(BindPageTest, InputCheckShowsTheFirstProblemInItsOrder) {
    TTPrinterInfo bound;
    bound.SN = QStringLiteral("CTL0000178");
    bound.ServerPrinterInfo.DeviceTypeId = 1;
    service->AddCloudPrinter(bound, true);
    const QString gpd = folders.ProgramDir() + QStringLiteral("/generic.gpd");
    testsupport::WriteText(gpd, QStringLiteral("*GPDFileVersion: \"1.0.0.0\"\n"));
    ASSERT_TRUE(Spooler().InstallDriver(QStringLiteral("Generic"), gpd));
    ASSERT_TRUE(Lib_AddPrinterNetPort(QStringLiteral("Elsewhere"), QStringLiteral("127.0.0.1"), 9199));
    SpoolerPrinter taken;
    taken.name = QStringLiteral("Taken");
    taken.driver = QStringLiteral("Generic");
    taken.port = QStringLiteral("Elsewhere");
    ASSERT_TRUE(Spooler().AddPrinter(taken)) << SpoolerLastErrorText().toStdString();

    const QString page600 = QStringLiteral("CTL0000060"); // its model needs no check code
    // name, SN, check code, printer name, the field whose message shows (0 SN, 1 check code,
    // 2 name), the message
    auto code = [](const QString& sn) { return TAppInfo::SnCheckCode(sn); };
    const std::vector<std::tuple<const char*, QString, QString, QString, int, QString>> rows = {
        {"short SN", QStringLiteral("CTL00"), QStringLiteral("0000"), QStringLiteral("A"), 0,
         QStringLiteral("请输入完整的制造编号")},
        {"unknown model", QStringLiteral("CTL0000077"), code(QStringLiteral("CTL0000077")),
         QStringLiteral("A"), 0, QStringLiteral("尚未支持该机型。")},
        {"wrong check code", kReceipt, WrongCode(kReceipt), QStringLiteral("A"), 1,
         QStringLiteral("请输入正确的校验码")},
        {"six characters, wrong code", QStringLiteral("CTL060"), WrongCode(QStringLiteral("CTL060")),
         QStringLiteral("A"), 1, QStringLiteral("请输入正确的校验码")},
        {"already bound, other case", QStringLiteral("ctl0000178"), code(QStringLiteral("CTL0000178")),
         QStringLiteral("A"), 0, QStringLiteral("您已添加过该云打印机！")},
        {"no name", kReceipt, code(kReceipt), QStringLiteral("   "), 2, QStringLiteral("请输入打印机名字")},
        {"name in use", kReceipt, code(kReceipt), QStringLiteral("Taken"), 2,
         QStringLiteral("该名称已被使用")},
    };
    for (const auto& [name, sn, checkCode, printer, field, message] : rows) {
        SCOPED_TRACE(name);
        page->SNEdit()->setText(sn);
        page->CheckCodeEdit()->setText(checkCode);
        page->NameEdit()->setText(printer);
        page->m_printer_type = 0;
        Bind();
        QLabel* labels[3] = {page->SNMessage(), page->CheckCodeMessage(), page->NameMessage()};
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(labels[i]->text(), i == field ? message : QString()) << "label " << i;
        EXPECT_EQ(service->Printers().size(), 1u);
    }
    // A wrong check code passes for a model whose catalogue entry needs none, ten characters on.
    page->SNEdit()->setText(page600);
    page->CheckCodeEdit()->setText(WrongCode(page600));
    page->NameEdit()->setText(QStringLiteral("Office"));
    EXPECT_TRUE(page->IsInputValid(true));
    EXPECT_EQ(page->BindButtonColour(), QColor(0x8958FF));
    page->NameEdit()->setText(QStringLiteral("Taken"));
    EXPECT_EQ(page->NameMessage()->text(), QStringLiteral("该名称已被使用")) << "checked while typed";
    EXPECT_EQ(page->BindButtonColour(), QColor(0xD6C7F9));
}

// What the fields do while typed and left.
TEST_F(BindPageTest, FieldEventsAndTheCheckCodeKeys) {
    Type(page->SNEdit(), QString());
    EXPECT_EQ(page->SNMessage()->text(), QStringLiteral("请输入制造编号"));
    Type(page->SNEdit(), QStringLiteral("CTL00"));
    EXPECT_EQ(page->SNMessage()->text(), QStringLiteral("请输入完整的制造编号"));
    Type(page->SNEdit(), QStringLiteral("CTL0000077")); // the service does not know it either
    EXPECT_EQ(page->SNMessage()->text(), QStringLiteral("尚未支持该机型。"));
    EXPECT_EQ(page->m_printer_type, 0);
    Type(page->SNEdit(), kReceipt);
    EXPECT_TRUE(page->SNMessage()->text().isEmpty());

    // Letters become capitals, other characters need Ctrl.
    page->CheckCodeEdit()->setFocus();
    page->CheckCodeEdit()->clear();
    QTest::keyClicks(page->CheckCodeEdit(), QStringLiteral("a-b 1.c"));
    EXPECT_EQ(page->CheckCodeEdit()->text(), QStringLiteral("AB1C"));
    QTest::keyClick(page->CheckCodeEdit(), Qt::Key_Backspace);
    EXPECT_EQ(page->CheckCodeEdit()->text(), QStringLiteral("AB1"));
    QTest::keyClick(page->CheckCodeEdit(), Qt::Key_Tab);
    EXPECT_EQ(page->CheckCodeMessage()->text(), QStringLiteral("请输入正确的校验码"));
    Type(page->CheckCodeEdit(), QString());
    EXPECT_TRUE(page->CheckCodeMessage()->text().isEmpty());

    // Three Ctrl double clicks on the check-code message fill in the code.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(page->CheckCodeEdit()->text().isEmpty()) << i;
        QTest::mouseDClick(page->CheckCodeMessage(), Qt::LeftButton, Qt::ControlModifier);
    }
    EXPECT_EQ(page->CheckCodeEdit()->text(), TAppInfo::SnCheckCode(kReceipt));

    // Selecting the printer page empties the fields and messages.
    page->SNMessage()->setText(QStringLiteral("x"));
    main->SetActivePage(0);
    EXPECT_TRUE(page->SNEdit()->text().isEmpty());
    EXPECT_TRUE(page->CheckCodeEdit()->text().isEmpty());
    EXPECT_TRUE(page->SNMessage()->text().isEmpty());
}

// The failures a user can meet, each with what it says and what it leaves behind.
TEST_F(BindPageTest, FailuresSayWhatFailedAndLeaveNothingBehind) {
    // A download cut half-way: the driver window says so; nothing is registered, no queue made.
    ASSERT_TRUE(sim.SetDriver({{"sn", kServerSN.toStdString()},
                               {"url", "/files/vp58.zip"},
                               {"sha256", Sha256Of(kPackage).toStdString()}}));
    ASSERT_TRUE(sim.Script({{"path", "/files/vp58.zip"}, {"truncate", 2000}}));
    Fill(kServerSN, TAppInfo::SnCheckCode(kServerSN), QStringLiteral("前台"));
    Bind();
    ASSERT_EQ(answers->driverFailures.size(), 1);
    EXPECT_TRUE(answers->driverFailures[0].contains(QStringLiteral("驱动文件下载失败！")));
    EXPECT_FALSE(Registered(kServerSN));
    EXPECT_FALSE(Lib_ExistPrinter(QStringLiteral("前台")));
    EXPECT_EQ(main->Pages()->currentIndex(), 1) << "the input stays for another try";
    EXPECT_EQ(page->NameEdit()->text(), QStringLiteral("前台"));

    // The service unreachable: the lookup says the network is down, the bind says the number.
    sim.Stop();
    Type(page->SNEdit(), QStringLiteral("CTL0000077"));
    EXPECT_EQ(page->m_printer_type, -1);
    EXPECT_TRUE(Log().contains(QStringLiteral("查询驱动信息失败：")));
    Fill(kReceipt, TAppInfo::SnCheckCode(kReceipt), QStringLiteral("Kitchen"));
    Bind();
    ASSERT_EQ(errorBoxes.size(), 1);
    EXPECT_TRUE(errorBoxes[0].startsWith(QStringLiteral("网络错误："))) << errorBoxes[0].toStdString();
    EXPECT_FALSE(Registered(kReceipt));
    EXPECT_TRUE(service->Printers().empty());
    EXPECT_FALSE(Lib_ExistPrinter(QStringLiteral("Kitchen")));
    EXPECT_TRUE(page->BindButton()->isEnabled());
    EXPECT_TRUE(reported.isEmpty()) << reported.join(' ').toStdString();
}

// The LAN search finds two printers on loopback addresses while the LAN poller keeps asking
// about a third (all through UDP 10002 of this one program); a printer already bound is not
// offered, a name is required, and the chosen printer is bound with its print queue.
TEST_F(BindPageTest, LanSearchFindsPrintersWhileThePollerRuns) {
    const QString first = QStringLiteral("LAN0000078"), second = QStringLiteral("LAN0000001"),
                  bound = QStringLiteral("LAN0000178"), polled = QStringLiteral("LAN0000278");
    using Sim = testsupport::NubisimProcess;
    const testsupport::ScopedEnv lanBind("NUBISCOPE_LAN_BIND", Sim::PrinterAddress(1).toLatin1());
    const testsupport::ScopedEnv lanTargets("NUBISCOPE_LAN_TARGETS",
                                            QStringLiteral("%1,%2,%3,%4")
                                                .arg(Sim::PrinterAddress(2), Sim::PrinterAddress(3),
                                                     Sim::PrinterAddress(4), Sim::PrinterAddress(5))
                                                .toLatin1());
    ASSERT_TRUE(sim.AddPrinter(first, Sim::PrinterAddress(2), 0, QStringLiteral("VP-80")));
    ASSERT_TRUE(sim.AddPrinter(second, Sim::PrinterAddress(3), 0, QStringLiteral("VP-58")));
    ASSERT_TRUE(sim.AddPrinter(bound, Sim::PrinterAddress(4), 0, QStringLiteral("VP-80")));
    ASSERT_TRUE(sim.AddPrinter(polled, Sim::PrinterAddress(5), 1, QStringLiteral("VP-80")));
    for (const QString& sn : {bound, polled}) {
        TTPrinterInfo already;
        already.SN = sn;
        already.ServerPrinterInfo.DeviceTypeId = 1;
        service->AddCloudPrinter(already, true);
    }

    // The poller's own discovery object, asking about a bound printer by address over and over.
    TNetPrinterStatus_Lan poller;
    ASSERT_TRUE(poller.Bound());
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, asked{0};
    std::thread polling([&] {
        while (!stop) {
            QString ip = Sim::PrinterAddress(5);
            TTServerResult ret;
            ++asked;
            if (poller.QueryPrinterStatus(polled, ip, ret) && ret.StatusCode == 2)
                ++answered;
        }
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Join() {
            stop = true;
            if (t.joinable())
                t.join();
        }
    } join{stop, polling};

    QStringList messages;
    searchWindow->ShowMessage = [&](const QString& title, const QString& text) { messages << title + text; };
    QStringList listed;
    bool blankTried = false;
    answers->onTick = [&] {
        TFormSearchPrinter2* w = searchWindow.get();
        if (!w->isVisible() || w->Grid()->rowCount() < 2 || !listed.isEmpty())
            return;
        for (int i = 0; i < w->Grid()->rowCount(); ++i)
            listed << w->Grid()->item(i, 1)->text();
        w->Grid()->setCurrentCell(listed.indexOf(first), 1);
        auto* name = qobject_cast<QLineEdit*>(w->Grid()->cellWidget(listed.indexOf(first), 2));
        name->setText(QStringLiteral("   "));
        w->OkButton()->click();
        blankTried = w->isVisible();
        name->setText(QStringLiteral(" 吧台 "));
        w->OkButton()->click();
    };
    EXPECT_TRUE(a11y::UnnamedActionable(searchWindow.get()).isEmpty())
        << a11y::UnnamedActionable(searchWindow.get()).join(", ").toStdString();
    page->SearchLink()->click();
    ASSERT_TRUE(WaitUntil([&] { return answers->Saw(QStringLiteral("绑定云打印机成功。")); }, kWait));
    ASSERT_TRUE(WaitUntil([&] { return !page->Busy() && !box->isVisible(); }, kWait));

    listed.sort();
    EXPECT_EQ(listed, (QStringList{second, first})) << "the bound printers are not offered";
    EXPECT_TRUE(blankTried);
    EXPECT_EQ(messages, QStringList{QStringLiteral("出错了请为打印机命名！")});
    TTPrinterInfo p;
    ASSERT_TRUE(Registered(first, &p));
    EXPECT_EQ(p.IP, Sim::PrinterAddress(2));
    EXPECT_EQ(p.DestPrintDriver, QStringLiteral("Veradyne VP-80"));
    EXPECT_TRUE(Lib_ExistPrinter(QStringLiteral("吧台")));
    EXPECT_EQ(Lib_GetPrinterPort(QStringLiteral("吧台")), TPrintDriverManager::LocalPortName(p.SrcLocalPort));
    EXPECT_EQ(main->Pages()->currentIndex(), 0);
    EXPECT_TRUE(reported.isEmpty()) << reported.join(' ').toStdString();
    // The poller was answered all along, none of its answers taken by the search.
    ASSERT_TRUE(WaitUntil([&] { return answered >= 2; }, kWait));
    stop = true;
    polling.join();
    EXPECT_EQ(answered.load(), asked.load());
}

} // namespace
