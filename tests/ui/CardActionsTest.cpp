// The printer cards' tools against nubisim, the built driver catalogue, the embedded spooler with
// nubitool and a real job manager: clicked like a user, their questions answered like one.
#include <deque>

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/BindPrinter.h"
#include "app/CloudPrintService.h"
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
#include "jobs/JobManager.h"
#include "jobs/Notifier.h"
#include "platform/EmbeddedSpooler.h"
#include "support/NubisimProcess.h"
#include "support/ProgramSetup.h"
#include "support/TestSupport.h"
#include "ui/AccessibleTree.h"
#include "ui/BindPage.h"
#include "ui/FramePrinterInfo.h"
#include "ui/frmInstallDriver.h"
#include "ui/frmMain2.h"
#include "ui/frmMessageBoxL.h"
#include "ui/frmPrinterSetting.h"
#include "ui/frmSearchPrinter2.h"
#include "ui/frmTransparentBG.h"

namespace {

using testsupport::WaitUntil;
using namespace std::chrono_literals;

const QString kReceipt = QStringLiteral("CTL0000078");  // Veradyne VP-80, 203 dpi
const QString kSmall = QStringLiteral("CTL0000201");    // Veradyne VP-58
const QString kPage = QStringLiteral("CTL0000060");     // Veradyne VX-600, 600 dpi
const QString kServerSN = QStringLiteral("SRV0000099"); // a model only the service knows
constexpr auto kWait = 30s;

// Takes what arrives on one loopback print port, as the print-data listener would.
class Receiver {
public:
    explicit Receiver(int port) {
        m_Listening = m_Server.listen(QHostAddress::LocalHost, quint16(port));
        QObject::connect(&m_Server, &QTcpServer::newConnection, [this] {
            QTcpSocket* s = m_Server.nextPendingConnection();
            QObject::connect(s, &QTcpSocket::readyRead, [this, s] { data += s->readAll(); });
            QObject::connect(s, &QTcpSocket::disconnected, [this] { ++ended; });
        });
    }
    bool Listening() const { return m_Listening; }
    QByteArray data;
    int ended = 0;

private:
    QTcpServer m_Server;
    bool m_Listening = false;
};

class CardActionsTest : public ::testing::Test {
protected:
    testsupport::TempFolders folders;
    testsupport::NubisimProcess sim;
    double scale = Timing::Scale();
    std::unique_ptr<TInboxDriverInfo> catalogue;
    std::unique_ptr<TCloudPrintService> service;
    std::unique_ptr<TPrintDriverManager> drivers;
    TLogNotifier notifier;
    std::unique_ptr<TJobManager> jobs;
    std::unique_ptr<TFormMain2> main;
    std::unique_ptr<TFormTransparentBG> overlay;
    std::unique_ptr<TFormMessageBoxL> box;
    std::unique_ptr<TFormInstallDriver> driverWindow;
    std::unique_ptr<TFormSearchPrinter2> searchWindow;
    std::unique_ptr<TFormPrinterSetting> settingWindow;
    QTimer ticker;

    // What the window asked and told, in order ("title|text"), and how the questions are answered
    // (an empty queue answers No / Cancel).
    QStringList asked, notices, errorBoxes, reported;
    std::deque<bool> answers;
    std::function<void()> onTick;
    QString openNotice;
    int configChanges = 0;

    void SetUp() override {
        Timing::SetScale(std::max(scale, 0.05));
        Flags::SetProgramRunning(true);
        MainThread::Reopen();
        Logging::Configure(folders.DataDir());
        testsupport::UseEmbeddedSpooler();
        ASSERT_NO_FATAL_FAILURE(testsupport::CopyDriverCatalogue(folders));
        ASSERT_NO_FATAL_FAILURE(testsupport::LinkNubitool(folders));
        ASSERT_NO_FATAL_FAILURE(testsupport::StartCatalogueSim(sim));

        catalogue = std::make_unique<TInboxDriverInfo>(false);
        ServiceFactories f;
        f.catalogue = catalogue.get();
        f.queryDeviceModel = DefaultServiceFactories().queryDeviceModel;
        service = std::make_unique<TCloudPrintService>(f);
        drivers = std::make_unique<TPrintDriverManager>();
        jobs = std::make_unique<TJobManager>(*service, notifier);

        TMainWindowLinks links;
        links.MaxCloudPrinter = 4;
        links.Printers = [this] { return service->Printers(); };
        links.UpdateAllDriverInstance = [this] { service->UpdateAllDriverInstance(); };
        links.RefreshSystemPrinter = [this] { drivers->RefreshSystemPrinter(); };
        links.ListenerActive = [] { return true; };
        links.Service = service.get();
        links.Catalogue = catalogue.get();
        links.Drivers = drivers.get();
        links.Jobs = jobs.get();
        links.OnChanged_PrinterConfig = [this](const QString& sn, const TTPrinterInfo& p) {
            ++configChanges;
            service->OnChanged_PrinterConfig(sn, p);
        };
        main = std::make_unique<TFormMain2>(links, QStringList{});
        overlay = std::make_unique<TFormTransparentBG>();
        box = std::make_unique<TFormMessageBoxL>();
        driverWindow = std::make_unique<TFormInstallDriver>();
        searchWindow = std::make_unique<TFormSearchPrinter2>();
        settingWindow = std::make_unique<TFormPrinterSetting>();
        main->SetDialogs(overlay.get(), box.get());
        main->SetBindWindows(driverWindow.get(), searchWindow.get());
        main->SetCardWindows(settingWindow.get());
        main->AskBox = [this](const QString& title, const QString& text, bool) {
            asked << title + QLatin1Char('|') + text;
            if (answers.empty())
                return false;
            const bool yes = answers.front();
            answers.pop_front();
            return yes;
        };
        main->ShowErrorBox = [this](const QString& text) { errorBoxes << text; };
        main->ReportError = [this](const QString& text) { reported << text; };
        main->BindPage()->ReportError = [this](const QString& text) { reported << text; };

        // Notices are read and confirmed; a wait notice closes by itself.
        ticker.setInterval(20);
        QObject::connect(&ticker, &QTimer::timeout, [this] {
            if (box->isVisible()) {
                const QString shown = box->TitleLabel()->text() + QLatin1Char('|') + box->TextLabel()->text();
                if (shown != openNotice)
                    notices << shown;
                openNotice = shown;
                if (box->OkButton()->isVisible())
                    box->OkButton()->click();
            } else {
                openNotice.clear();
            }
            if (onTick)
                onTick();
        });
        ticker.start();

        main->show();
        main->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(main.get()));
    }
    void TearDown() override {
        ticker.stop();
        main.reset();
        settingWindow.reset();
        searchWindow.reset();
        driverWindow.reset();
        box.reset();
        overlay.reset();
        jobs.reset();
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
    // Binds a catalogue printer with its print queue, as nubiscopectl does.
    void Bind(const QString& sn, const QString& name) {
        const BindPrinter::TBound bound = BindPrinter::BindWithoutWindows(
            *service, *drivers, *catalogue, {sn, TAppInfo::SnCheckCode(sn), name});
        ASSERT_TRUE(bound.queue.ok) << bound.queueError.toStdString();
        ASSERT_TRUE(Lib_ExistPrinter(name));
        main->SetActivePage(0);
    }
    TFramePrinterInfo* Card(const QString& sn) {
        for (TFramePrinterInfo* c : main->m_frm)
            if (c->isVisibleTo(main->CardList()) && c->m_PrinterInfo.SN == sn)
                return c;
        return nullptr;
    }
    // Clicks a tool of the printer's card and waits until the action has ended.
    void Click(const QString& sn, int tag) {
        TFramePrinterInfo* card = Card(sn);
        ASSERT_NE(card, nullptr) << sn.toStdString();
        QAbstractButton* tool = tag == 6 || tag == 5 ? card->DriverOpPicture()
                                : tag == 12          ? card->DriverVersionPicture()
                                                     : card->Tool(tag);
        ASSERT_EQ(TFramePrinterInfo::Tag(tool), tag);
        ASSERT_TRUE(tool->isVisibleTo(card) && tool->isEnabled());
        tool->click();
        ASSERT_TRUE(WaitUntil(
            [&] {
                return !main->CardActionRunning() && !overlay->isVisible() && !box->isVisible() &&
                       !driverWindow->isVisible();
            },
            kWait));
    }
    TTPrinterInfo Registered(const QString& sn) {
        TTPrinterInfo p;
        service->GetPrinterInfoFromSN(sn, p);
        return p;
    }
    void AddWaitingJob(const QString& id, int port) {
        const QString file =
            Paths::DataDir() + QStringLiteral("/Job/PrintFile/") + id + QStringLiteral(".bin");
        QDir().mkpath(QFileInfo(file).path());
        testsupport::WriteText(file, QStringLiteral("ESC data"));
        TTJobInfo job;
        job.ID = id;
        job.Status = -15;
        job.LocalFile = file;
        job.CreateTime = DateTime::Now();
        job.Title = QStringLiteral("云任务 ") + id;
        job.SrcLocalPort = port;
        ASSERT_EQ(jobs->AddWorkingJob(job, false), TJobManager::kJobAdded);
    }
};

// Each kind of test print travels through the printer's queue to its loopback port as it was
// made: the model's page from the catalogue byte for byte, the test text with its control
// bytes, and for the 600 dpi model the printing system's own page.
TEST_F(CardActionsTest, TestPrintReachesThePrintersPort) {
    Receiver small(9101), receipt(9102), page(9103);
    ASSERT_TRUE(small.Listening() && receipt.Listening() && page.Listening());
    Bind(kSmall, QStringLiteral("Bar"));
    Bind(kReceipt, QStringLiteral("Kitchen"));
    Bind(kPage, QStringLiteral("Office"));
    ASSERT_EQ(Registered(kPage).SrcLocalPort, 9103);
    // The small model's package lost its page: it prints the test text.
    ASSERT_TRUE(QFile::remove(TInboxDriverInfo::DriverDir() + QStringLiteral("/vp58/TestPage/testpage.txt")));
    const QString sent = QStringLiteral("提示|测试打印任务已发送，请留意打印机情况。");

    Click(kReceipt, 2);
    QFile catalogued(TInboxDriverInfo::DriverDir() + QStringLiteral("/vp80/TestPage/testpage.txt"));
    ASSERT_TRUE(catalogued.open(QIODevice::ReadOnly));
    const QByteArray expected = catalogued.readAll();
    ASSERT_TRUE(WaitUntil([&] { return receipt.ended > 0; }, kWait));
    EXPECT_EQ(receipt.data, expected);
    EXPECT_EQ(notices, QStringList{sent});

    Click(kSmall, 2);
    ASSERT_TRUE(WaitUntil([&] { return small.ended > 0; }, kWait));
    const QByteArray head = "\x1b@\x1b"
                            "C\x05\r\n" +
                            service->TestPrintText().toUtf8() + "\r\n";
    EXPECT_TRUE(small.data.startsWith(head)) << small.data.toStdString();
    EXPECT_TRUE(small.data.endsWith(QByteArray("\r\n").repeated(7)));
    EXPECT_EQ(Card(kSmall)->ToolLabel(2)->text(), QStringLiteral("打印测试文字"));

    Click(kPage, 2);
    ASSERT_TRUE(WaitUntil([&] { return page.ended > 0; }, kWait));
    EXPECT_TRUE(page.data.startsWith("%!PS")) << page.data.left(40).toStdString();
    EXPECT_TRUE(page.data.contains("Printer: Office")) << page.data.toStdString();
    EXPECT_EQ(Card(kPage)->ToolLabel(2)->text(), QStringLiteral("打印测试页"));
    EXPECT_EQ(notices, (QStringList{sent, sent, sent}));
    EXPECT_TRUE(reported.isEmpty()) << reported.join(' ').toStdString();
}

// Deleting a printer with waiting jobs asks about the jobs first: No changes nothing; Yes
// removes them and asks about the queue and the printer, Cancel keeps both; OK deletes the
// queue, the registration and the history, and the card goes.
TEST_F(CardActionsTest, DeletingAPrinterAsksAboutItsWaitingJobsFirst) {
    Bind(kReceipt, QStringLiteral("Kitchen"));
    for (const char* id : {"J1", "J2", "J3"})
        AddWaitingJob(QString::fromLatin1(id), Registered(kReceipt).SrcLocalPort);
    ASSERT_EQ(jobs->GetWorkingJobCount(kReceipt), 3);
    const QString jobsQuestion = QStringLiteral(
        "警告|当前云打印机尚有3个任务等待传输，必须先清除这些打印任务才能删除！\r\n是否清除这些任务？");
    const QString deleteBoth =
        QStringLiteral("提示|即将删除打印驱动和云打印机？\r\n打印驱动名：Kitchen\r\n制造编号：") + kReceipt;

    Click(kReceipt, 4);
    EXPECT_EQ(asked, QStringList{jobsQuestion});
    EXPECT_EQ(jobs->GetWorkingJobCount(kReceipt), 3);
    EXPECT_TRUE(Lib_ExistPrinter(QStringLiteral("Kitchen")));
    EXPECT_FALSE(Registered(kReceipt).SN.isEmpty());
    EXPECT_TRUE(Log().contains(QStringLiteral("[ WARN] 当前云打印机尚有3个任务等待传输")));

    asked.clear();
    answers = {true, false};
    Click(kReceipt, 4);
    EXPECT_EQ(asked, (QStringList{jobsQuestion, deleteBoth}));
    EXPECT_EQ(jobs->GetWorkingJobCount(kReceipt), 0) << "the jobs went with the first Yes";
    EXPECT_TRUE(Lib_ExistPrinter(QStringLiteral("Kitchen")));
    EXPECT_FALSE(Registered(kReceipt).SN.isEmpty());

    asked.clear();
    answers = {true};
    Click(kReceipt, 4);
    EXPECT_EQ(asked, QStringList{deleteBoth});
    EXPECT_FALSE(Lib_ExistPrinter(QStringLiteral("Kitchen")));
    EXPECT_TRUE(Registered(kReceipt).SN.isEmpty());
    EXPECT_EQ(Card(kReceipt), nullptr);
    EXPECT_EQ(main->GroupLabel(0)->text(), QStringLiteral("已安装云驱动 (0)"));
    EXPECT_TRUE(notices.isEmpty()) << notices.join(' ').toStdString();
    EXPECT_TRUE(reported.isEmpty()) << reported.join(' ').toStdString();
}

// A printer whose queue is gone is asked about with the short text and then only unregistered.
TEST_F(CardActionsTest, DeletingAPrinterWithoutItsQueueOnlyUnregistersIt) {
    Bind(kReceipt, QStringLiteral("Kitchen"));
    QString message;
    // The card still names the queue: it went behind the window's back.
    ASSERT_TRUE(Lib_DeletePrinter(QStringLiteral("Kitchen"), message));
    answers = {true};
    Click(kReceipt, 4);
    EXPECT_EQ(asked, QStringList{QStringLiteral("提示|即将删除云打印机？\r\n制造编号：") + kReceipt});
    EXPECT_TRUE(Registered(kReceipt).SN.isEmpty());
    EXPECT_TRUE(reported.isEmpty()) << reported.join(' ').toStdString();
}

// Uninstalling keeps the printer: Cancel keeps the queue; OK deletes it with the wait notice and
// the card moves to the group without a driver, from where installing makes the queue again
// under the printer's name.
TEST_F(CardActionsTest, UninstallAndInstallTheDriverInstance) {
    Bind(kReceipt, QStringLiteral("Kitchen"));
    const QString question = QStringLiteral("请确认|删除打印驱动后将无法打印：\r\nKitchen");
    Click(kReceipt, 6);
    EXPECT_EQ(asked, QStringList{question});
    EXPECT_TRUE(Lib_ExistPrinter(QStringLiteral("Kitchen")));

    answers = {true};
    Click(kReceipt, 6);
    EXPECT_FALSE(Lib_ExistPrinter(QStringLiteral("Kitchen")));
    EXPECT_EQ(notices, QStringList{QStringLiteral("正在操作|正在删除打印驱动，请稍候。")});
    EXPECT_EQ(Registered(kReceipt).SN, kReceipt) << "the printer stays bound";
    EXPECT_EQ(main->GroupLabel(1)->text(), QStringLiteral("未安装云驱动 (1)"));
    main->SelectGroup(false);
    ASSERT_NE(Card(kReceipt), nullptr);

    notices.clear();
    Click(kReceipt, 5);
    EXPECT_TRUE(Lib_ExistPrinter(QStringLiteral("Kitchen")));
    EXPECT_EQ(Lib_GetPrinterPort(QStringLiteral("Kitchen")),
              TPrintDriverManager::LocalPortName(Registered(kReceipt).SrcLocalPort));
    EXPECT_EQ(notices, QStringList{QStringLiteral("正在操作|正在安装打印驱动，请稍候。")});
    EXPECT_TRUE(main->GroupLabel(0)->isChecked());
    EXPECT_NE(Card(kReceipt), nullptr);

    // A printer registered without a name gets its SN as the queue's name.
    TTPrinterInfo unnamed;
    unnamed.SN = kSmall;
    unnamed.SNCheckSum = TAppInfo::SnCheckCode(kSmall);
    unnamed.ServerPrinterInfo.DeviceTypeId = 1;
    service->AddCloudPrinter(unnamed, true);
    main->SelectGroup(false);
    ASSERT_TRUE(Registered(kSmall).CloudPrinterName.isEmpty());
    Click(kSmall, 5);
    EXPECT_TRUE(Lib_ExistPrinter(kSmall));
    EXPECT_EQ(Lib_GetPrinterComment(kSmall), kSmall);
    EXPECT_TRUE(reported.isEmpty()) << reported.join(' ').toStdString();
}

// The settings window's OK writes the network priority and team work back, and tells the
// registry only when one of them changed.
TEST_F(CardActionsTest, SettingsTellTheRegistryOnlyOfAChange) {
    Bind(kReceipt, QStringLiteral("Kitchen"));
    ASSERT_EQ(Registered(kReceipt).JobTransmitAllocation, jtaInternetPriority);
    bool pickLan = false;
    int settingShown = 0;
    onTick = [&] {
        if (!settingWindow->isVisible() || settingWindow->Busy() || !settingWindow->isEnabled())
            return;
        ++settingShown;
        if (pickLan)
            settingWindow->LanFirst()->click();
        settingWindow->OkButton()->click();
    };
    Click(kReceipt, 3);
    EXPECT_EQ(configChanges, 0);
    EXPECT_EQ(settingShown, 1);

    pickLan = true;
    Click(kReceipt, 3);
    EXPECT_EQ(configChanges, 1);
    EXPECT_EQ(Registered(kReceipt).JobTransmitAllocation, jtaEnternetPriority);
    EXPECT_EQ(main->m_PrinterInfos[0].JobTransmitAllocation, jtaEnternetPriority);

    // Choosing what is already chosen is no change.
    Click(kReceipt, 3);
    EXPECT_EQ(configChanges, 1);
    EXPECT_TRUE(reported.isEmpty()) << reported.join(' ').toStdString();
}

// The driver check: the catalogue's driver current, then offered newer by the service (No keeps
// it, Yes downloads and installs it); a server-driver printer at the service's version; and the
// service unreachable.
TEST_F(CardActionsTest, DriverUpdateIsOfferedWhenTheCatalogueIsNewer) {
    Bind(kReceipt, QStringLiteral("Kitchen"));
    Click(kReceipt, 12);
    EXPECT_EQ(notices, QStringList{QStringLiteral("驱动更新|当前云打印驱动不需要更新")});

    ASSERT_TRUE(sim.SetPcDriver({{"DriveType", "VP-80"},
                                 {"DownUrl", "/files/vp80.zip"},
                                 {"Version", "1.3.0.0"},
                                 {"PublishDate", "20250101"},
                                 {"GPD", "1.2.0.0"},
                                 {"Inf", "vp80/Win8_x64/vp80.inf"},
                                 {"PrinterSuffix", "78"}}));
    notices.clear();
    const QString offer =
        QStringLiteral("驱动更新|是否更新打印驱动？\r\n本地版本：1.2.0.0\r\n网上版本：1.3.0.0");
    Click(kReceipt, 12);
    EXPECT_EQ(asked, QStringList{offer});
    EXPECT_TRUE(notices.isEmpty()) << notices.join(' ').toStdString();

    asked.clear();
    answers = {true};
    Click(kReceipt, 12);
    EXPECT_EQ(asked, QStringList{offer});
    EXPECT_EQ(notices, QStringList{QStringLiteral("驱动更新|云打印驱动更新完成。")});
    TTInboxDriverInfo entry;
    ASSERT_TRUE(catalogue->GetDriverInfoFromSN(kReceipt, entry));
    EXPECT_EQ(entry.Version, QStringLiteral("1.3.0.0"));
    EXPECT_EQ(entry.ZipFile, QStringLiteral("Driver_vp80.zip"));
    EXPECT_TRUE(QFileInfo::exists(TInboxDriverInfo::DriverDir() + QStringLiteral("/Driver_vp80.zip")));
    EXPECT_TRUE(Log().contains(QStringLiteral("即将更新打印驱动Veradyne VP-80")));
    EXPECT_FALSE(Lib_ExistPrinter(QStringLiteral("Veradyne VP-80_temp")));

    // Now current again.
    asked.clear();
    notices.clear();
    Click(kReceipt, 12);
    EXPECT_TRUE(asked.isEmpty());
    EXPECT_EQ(notices, QStringList{QStringLiteral("驱动更新|当前云打印驱动不需要更新")});

    sim.Stop();
    notices.clear();
    Click(kReceipt, 12);
    ASSERT_EQ(errorBoxes.size(), 1);
    EXPECT_TRUE(errorBoxes[0].startsWith(QStringLiteral("网络错误："))) << errorBoxes[0].toStdString();
    EXPECT_TRUE(reported.isEmpty()) << reported.join(' ').toStdString();
}

// A printer whose driver the service supplies, installed at the service's version, needs nothing.
TEST_F(CardActionsTest, ServerDriverAtTheServicesVersionNeedsNoUpdate) {
    ASSERT_TRUE(sim.SetPrinter(
        {{"sn", kServerSN.toStdString()}, {"devicetype_id", 1050}, {"devicetype_name", "VERADYNE XP-99"}}));
    // The queue runs on a catalogue driver installed at 1.2.0.0; the service names the same.
    Bind(kReceipt, QStringLiteral("Kitchen"));
    TTPrinterInfo p = Registered(kReceipt);
    ASSERT_TRUE(service->DeletePrinter(kReceipt));
    p.SN = kServerSN;
    p.SNCheckSum = TAppInfo::SnCheckCode(kServerSN);
    service->AddCloudPrinter(p, true);
    ASSERT_TRUE(Lib_SetPrinterComment(QStringLiteral("Kitchen"), kServerSN));
    main->SetActivePage(0);
    ASSERT_TRUE(
        sim.SetDriver({{"sn", kServerSN.toStdString()}, {"ver", "1.2.0.0"}, {"url", "/files/vp80.zip"}}));
    Click(kServerSN, 12);
    EXPECT_EQ(notices, QStringList{QStringLiteral("驱动更新|当前打印驱动不需要更新")});

    ASSERT_TRUE(sim.SetDriver({{"sn", kServerSN.toStdString()}, {"ver", "1.2.1.0"}}));
    notices.clear();
    Click(kServerSN, 12);
    EXPECT_EQ(asked, QStringList{QStringLiteral(
                         "驱动更新|是否更新打印驱动？\r\n本地版本：1.2.0.0\r\n网上版本：1.2.1.0")});
    EXPECT_TRUE(notices.isEmpty());
    EXPECT_TRUE(reported.isEmpty()) << reported.join(' ').toStdString();
}

// Every tool of a card and the prompts have a role and a name.
TEST_F(CardActionsTest, CardToolsAndPromptsAreNamed) {
    Bind(kReceipt, QStringLiteral("Kitchen"));
    EXPECT_TRUE(a11y::UnnamedActionable(main.get()).isEmpty())
        << a11y::UnnamedActionable(main.get()).join(", ").toStdString();
    box->m_Flag = 1;
    box->m_Title = QStringLiteral("提示");
    box->m_Context = QStringLiteral("即将删除云打印机？");
    box->Prepare();
    EXPECT_TRUE(a11y::UnnamedActionable(box.get()).isEmpty())
        << a11y::UnnamedActionable(box.get()).join(", ").toStdString();
    settingWindow->m_PrinterInfo = Registered(kReceipt);
    EXPECT_TRUE(a11y::UnnamedActionable(settingWindow.get()).isEmpty())
        << a11y::UnnamedActionable(settingWindow.get()).join(", ").toStdString();
}

// The questions are standard message boxes that speak Chinese, name their buttons and take the
// safe answer on Enter; Y answers Yes.
TEST_F(CardActionsTest, QuestionsDefaultToTheSafeAnswerByKeyboard) {
    TFormMain2 plain(TMainWindowLinks{}, {});
    QStringList names;
    auto press = [&](char key) {
        QTimer::singleShot(50, [&, key] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            names.clear();
            for (QAbstractButton* b : box->buttons())
                names << b->text();
            EXPECT_TRUE(a11y::UnnamedActionable(box).isEmpty());
            if (key == '\r')
                QTest::keyClick(box, Qt::Key_Return);
            else
                QTest::keyClick(box, key);
        });
    };
    press('\r');
    EXPECT_FALSE(plain.AskBox(QStringLiteral("警告"), QStringLiteral("是否清除这些任务？"), true));
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("否(&N)"), QStringLiteral("是(&Y)")}));
    press('y');
    EXPECT_TRUE(plain.AskBox(QStringLiteral("警告"), QStringLiteral("是否清除这些任务？"), true));
    press('\r');
    EXPECT_FALSE(plain.AskBox(QStringLiteral("提示"), QStringLiteral("即将删除云打印机？"), false));
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("取消"), QStringLiteral("确定")}));
}

// A click on a card beyond the group shown is an error.
TEST_F(CardActionsTest, ACardOutsideTheGroupIsAnError) {
    main->RunTool(main->m_frm[2]->Tool(2));
    EXPECT_EQ(reported, QStringList{QStringLiteral("出错了，打印机索引值超出的最大范围！")});
}

} // namespace
