// nubiui-gallery: shows one window of the tray program with sample data, for screenshots and
// for looking at a window while working on it. Not installed.
//   nubiui-gallery main|notice0|notice1|wait|messagebox|frame|licence|privacy|printersetting
//   nubiui-gallery jobdetails|jobdetails-filtered|jobdetails-empty   (sample jobs of one printer)
//   nubiui-gallery jobresult|jobresult-group                         (the job result notice)
//   nubiui-gallery about|strip|strip-expanded   (the About page; the advertisement strip with
//                                                 a sample set stored in the data folder)
//   nubiui-gallery installdriver PACKAGE-URL
//   nubiui-gallery search   (the LAN search, against the printers the discovery settings name)
//   nubiui-gallery upgrade      (the manual check against the configured service)
//   nubiui-gallery bind|bind-messages|bind-expanded|bind-lookup   (the bind page; with messages,
//                      also with the advertisement strip expanded; the lookup asks the service
//                      named in the program folder's settings)
//   nubiui-gallery card-PROMPT   (a printer card's prompt over the main window; PROMPT one of
//                                 delete-jobs delete delete-failed uninstall uninstall-wait
//                                 testprint update update-none error)
//   nubiui-gallery password|admin|mqtttest
//   nubiui-gallery functest   (asks the configured service about the first sample printer)
#include <cstdio>
#include <functional>
#include <map>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include "app/CloudPrintService.h"
#include "app/UnbindPrinter.h"
#include "base/Config.h"
#include "drivers/InboxDriverInfo.h"
#include "drivers/Lib_Printer.h"
#include "drivers/PrintDriverManager.h"
#include "jobs/JobManager.h"
#include "jobs/JobPacket.h"
#include "jobs/Notifier.h"
#include "maintenance/ADInfoUpdate_T.h"
#include "platform/ISpooler.h"
#include "ui/BindPage.h"
#include "ui/ExceptionHandler.h"
#include "ui/frmAdminConfig.h"
#include "ui/frmCloudJobResult.h"
#include "ui/frmFuncTest.h"
#include "ui/frmInstallDriver.h"
#include "ui/frmMQTTTest.h"
#include "ui/frmMain2.h"
#include "ui/frmMessageBoxL.h"
#include "ui/frmPassword.h"
#include "ui/frmPrintJobInfo.h"
#include "ui/frmPrinterSetting.h"
#include "ui/frmSearchPrinter2.h"
#include "ui/frmSmallForms.h"
#include "ui/frmTransparentBG.h"
#include "ui/frmUpgrade.h"

namespace {

// Tells the screenshot script where the window is once it is on screen.
void PrintGeometry(QWidget* w) {
    // Fires 500 ms after the call, once the window has settled, and prints "geometry x y width
    // height". The timer is tied to w, so nothing prints if w is gone. The flush makes the line
    // reach a reading pipe at once rather than when the buffer fills.
    QTimer::singleShot(500, w, [w] {
        const QRect r = w->frameGeometry();
        std::printf("geometry %d %d %d %d\n", r.x(), r.y(), r.width(), r.height());
        std::fflush(stdout);
    });
}

// Two printers. The first is ready and online; the second has two status messages separated by a
// semicolon.
std::vector<TTPrinterInfo> SamplePrinters() {
    TTPrinterInfo a;
    a.SN = QStringLiteral("NB20240001");
    a.CloudPrinterName = QStringLiteral("前台票据打印机");
    a.DestPrintDriverInstance = a.CloudPrinterName;
    a.StatusCode1 = 1;
    a.StatusMessage1 = QStringLiteral("就绪");
    a.StatusCode2 = 1;
    a.StatusMessage2 = QStringLiteral("在线");
    // Starts as a copy of a, so the second printer keeps a's online status and only the first
    // status pair differs.
    TTPrinterInfo b = a;
    b.SN = QStringLiteral("NB20240002");
    b.CloudPrinterName = QStringLiteral("后厨标签打印机");
    b.DestPrintDriverInstance = b.CloudPrinterName;
    b.StatusCode1 = 2;
    b.StatusMessage1 = QStringLiteral("缺纸;纸仓盖打开");
    return {a, b};
}

// Three advertisements stored as an update leaves them, made current.
void StoreSampleAds() {
    // A fixed set name: PictureFolder and ListFile derive the image folder and the list file from
    // it, and it is written as image_dir at the end.
    const QString dir = QStringLiteral("20261201_090000");
    const QString folder = ADContent::PictureFolder(dir);
    Paths::MakeDir(folder);
    const struct {
        const char* file;
        QColor from, to;
        const char* title;
        const char* line;
    } ads[] = {
        {"01.png", QColor(0x7235EA), QColor(0xB08CFF), "新品上市 · Veradyne P80 票据打印机",
         "高速热敏打印，云端一键下单"},
        {"02.jpg", QColor(0x1E88E5), QColor(0x6FC3FF), "标签打印机限时优惠", "后厨、仓储、零售，一台全搞定"},
        {"03.png", QColor(0xF57C00), QColor(0xFFC06B), "云打印使用指南", "三步绑定打印机，随时随地打印"},
    };
    // Each advertisement becomes a numbered section in this list file, next to its picture in the
    // set's folder.
    const QString list = ADContent::ListFile(dir);
    int n = 0;
    for (const auto& ad : ads) {
        // Each banner is a left-to-right gradient between the entry's two colours, with the title
        // and the line drawn in white at fixed offsets.
        QImage banner(1484, 312, QImage::Format_RGB32);
        QPainter p(&banner);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient g(0, 0, banner.width(), 0);
        g.setColorAt(0, ad.from);
        g.setColorAt(1, ad.to);
        p.fillRect(banner.rect(), g);
        p.setPen(Qt::white);
        p.setFont(QFont(QStringLiteral("WenQuanYi Micro Hei"), 44, QFont::Bold));
        p.drawText(QRect(90, 70, 1300, 90), Qt::AlignLeft | Qt::AlignVCenter, QString::fromUtf8(ad.title));
        p.setFont(QFont(QStringLiteral("WenQuanYi Micro Hei"), 26));
        p.drawText(QRect(90, 170, 1300, 70), Qt::AlignLeft | Qt::AlignVCenter, QString::fromUtf8(ad.line));
        // The painter is finished before the image is saved.
        p.end();
        banner.save(folder + QLatin1Char('/') + QLatin1String(ad.file));
        // Pre-increment numbers the sections 1 to 3, so the IDs come out as 101, 102, 103 and each
        // Url ends in its section number.
        const QString section = ADContent::Section(++n);
        TConfig::Save(section, QStringLiteral("ID"), QString::number(100 + n), true, list);
        TConfig::Save(section, QStringLiteral("Remark"), QString::fromUtf8(ad.title), true, list);
        TConfig::Save(section, QStringLiteral("Image"), QLatin1String(ad.file), true, list);
        TConfig::Save(section, QStringLiteral("Url"), QStringLiteral("https://shop.example/%1").arg(n), true,
                      list);
    }
    // Written after all pictures and entries exist, so the set becomes the current one only once
    // it is complete.
    TConfig::Save(QStringLiteral("Config"), QStringLiteral("image_dir"), dir, true,
                  QStringLiteral("AD/Config.ini"));
}

// The bind page with a real registry and catalogue: empty, with the messages of a few wrong
// fields (the name is one a printer already has), or while the service is asked about an SN.
int ShowBindPage(QApplication& app, const QString& what) {
    // Built with real objects, with only the device-model query taken from the default factories,
    // so the lookup variant can reach the service.
    TInboxDriverInfo catalogue(false);
    ServiceFactories f;
    f.catalogue = &catalogue;
    f.queryDeviceModel = DefaultServiceFactories().queryDeviceModel;
    TCloudPrintService service(f);
    TPrintDriverManager drivers;
    TMainWindowLinks links;
    links.MaxCloudPrinter = 4;
    links.Printers = [&service] { return service.Printers(); };
    links.ListenerActive = [] { return true; };
    links.ProgramVersion = QStringLiteral(NUBISCOPE_VERSION);
    links.Service = &service;
    links.Catalogue = &catalogue;
    links.Drivers = &drivers;
    TFormMain2 main(links, {});
    TFormTransparentBG overlay;
    TFormMessageBoxL box;
    TFormInstallDriver installDriver;
    main.SetDialogs(&overlay, &box);
    main.SetBindWindows(&installDriver, nullptr);
    // The page with the advertisement strip expanded over the lower part of the window.
    const bool expanded = what == QLatin1String("bind-expanded");
    if (expanded)
        StoreSampleAds();
    // The strip is stored as expanded ("1") only for bind-expanded; every other bind variant
    // stores it collapsed.
    SaveSetting(Keys::AdPanelStatus, expanded ? QStringLiteral("1") : QStringLiteral("0"));
    const QString taken = QStringLiteral("前台票据打印机");
    // For the messages and expanded variants, a system printer with the taken name is created
    // unless one exists, so the name field has a clash to report. It needs a driver from a minimal
    // GPD file in the data folder, a network port on the local address, and the printer itself.
    // The existence check stops later runs from adding a second one.
    if ((what == QLatin1String("bind-messages") || expanded) && !Lib_ExistPrinter(taken)) {
        const QString gpd = Paths::DataPath(QStringLiteral("sample.gpd"));
        QFile file(gpd);
        if (file.open(QIODevice::WriteOnly))
            file.write("*GPDFileVersion: \"1.0.0.0\"\n");
        file.close();
        Spooler().InstallDriver(QStringLiteral("Sample"), gpd);
        Lib_AddPrinterNetPort(QStringLiteral("Sample"), QStringLiteral("127.0.0.1"), 9199);
        SpoolerPrinter p;
        p.name = taken;
        p.driver = QStringLiteral("Sample");
        p.port = QStringLiteral("Sample");
        Spooler().AddPrinter(p);
    }
    main.show();
    main.activateWindow();
    // Selects the page the rest of this function fills, before the delayed reselection below.
    main.SetActivePage(1);
    TBindPage* page = main.BindPage();
    // Typed and left field by field, as a user would.
    auto type = [](QLineEdit* field, const QString& text, QLineEdit* next) {
        field->setFocus();
        field->setText(text);
        next->setFocus();
    };
    // Runs 300 ms after start. Capturing by reference is sound because app.exec below keeps this
    // function's locals alive for the whole event loop.
    QTimer::singleShot(300, &main, [&] {
        // Selected again once the window is active, as by a click on its entry: the focus the
        // first entry took on activation follows.
        main.SetActivePage(1);
        if (what == QLatin1String("bind-messages") || expanded) {
            // The SN is shorter than the ten characters of the sample SNs, and the name is set
            // without leaving its field.
            type(page->SNEdit(), QStringLiteral("NB20240"), page->CheckCodeEdit());
            type(page->CheckCodeEdit(), QStringLiteral("AB12"), page->NameEdit());
            page->NameEdit()->setText(taken);
        } else if (what == QLatin1String("bind-lookup")) {
            // Only a full-length SN is typed, and focus then moves on.
            type(page->SNEdit(), QStringLiteral("NB20240077"), page->CheckCodeEdit());
        }
    });
    PrintGeometry(&main);
    return app.exec();
}

// The prompts of the cards' actions, with the texts the actions give them for the first sample
// printer; the main window's geometry covers them all.
int ShowCardPrompt(QApplication& app, const QString& prompt) {
    TMainWindowLinks links;
    links.MaxCloudPrinter = 4;
    links.Printers = [] { return SamplePrinters(); };
    links.ListenerActive = [] { return true; };
    links.ProgramVersion = QStringLiteral(NUBISCOPE_VERSION);
    TFormMain2 main(links, {});
    TFormTransparentBG overlay;
    TFormMessageBoxL box;
    main.SetDialogs(&overlay, &box);
    // A long wait time keeps the box up until the picture is taken.
    box.SetWaitTime(600000);
    const TTPrinterInfo p = SamplePrinters().front();
    const QString queue = p.DestPrintDriverInstance;
    // Maps each PROMPT name to the call that raises it, with queue and SN taken from the first
    // sample printer.
    const std::map<QString, std::function<void()>> prompts = {
        {QStringLiteral("delete-jobs"),
         [&] { main.AskBox(QStringLiteral("警告"), UnbindPrinter::WaitingJobsQuestion(3), true); }},
        {QStringLiteral("delete"),
         [&] {
             main.AskBox(QStringLiteral("提示"),
                         QStringLiteral("即将删除打印驱动和云打印机？\r\n打印驱动名：") + queue +
                             QStringLiteral("\r\n制造编号：") + p.SN,
                         false);
         }},
        {QStringLiteral("delete-failed"),
         [&] {
             main.ShowNotice(
                 QStringLiteral("删除打印驱动%1失败，请稍后重新操作。\r\n\r\n错误信息：打印机正忙。")
                     .arg(queue),
                 QStringLiteral("操作失败"), 0);
         }},
        {QStringLiteral("uninstall"),
         [&] {
             main.AskBox(QStringLiteral("请确认"), QStringLiteral("删除打印驱动后将无法打印：\r\n") + queue,
                         false);
         }},
        {QStringLiteral("uninstall-wait"),
         [&] {
             // As ShowNotice shows it, but staying until the picture is taken.
             box.m_Flag = -1;
             box.m_Title = QStringLiteral("正在操作");
             box.m_Context = QStringLiteral("正在删除打印驱动，请稍候。");
             overlay.m_ParentForm = &main;
             overlay.m_Form = &box;
             overlay.exec();
         }},
        {QStringLiteral("testprint"),
         [&] {
             main.ShowNotice(QStringLiteral("测试打印任务已发送，请留意打印机情况。"), QStringLiteral("提示"),
                             0);
         }},
        {QStringLiteral("update"),
         [&] {
             main.AskBox(QStringLiteral("驱动更新"),
                         QStringLiteral("是否更新打印驱动？\r\n本地版本：1.2.0.0\r\n网上版本：1.3.0.0"),
                         true);
         }},
        {QStringLiteral("update-none"),
         [&] { main.ShowNotice(QStringLiteral("当前云打印驱动不需要更新"), QStringLiteral("驱动更新"), 0); }},
        {QStringLiteral("error"), [&] { main.ShowErrorBox(QStringLiteral("网络错误：-2")); }},
    };
    // An unknown prompt name exits with status 2, the same as the usage error, without showing any
    // window.
    const auto it = prompts.find(prompt);
    if (it == prompts.end())
        return 2;
    main.show();
    PrintGeometry(&main);
    // After 800 ms the prompt is raised. quit only follows once the action returns, so a prompt
    // that runs its own loop keeps the program up until it is closed.
    QTimer::singleShot(800, &main, [&] {
        it->second();
        QCoreApplication::quit();
    });
    return app.exec();
}

// A sample job of printer NB20240001 received `minutesAgo` minutes ago.
TTJobInfo SampleJob(int n, int status, double minutesAgo, quint32 size, const QString& message = {}) {
    // Times are counted in days, with 1440 minutes and 86400 seconds per day. For example,
    // minutesAgo 60 gives Now minus about 0.0417.
    const TDateTime at = DateTime::Now() - minutesAgo / 1440.0;
    TTJobInfo j;
    // The IDs count up from a fixed base, so n = 5 gives "A2612130905".
    j.ID = QStringLiteral("A%1").arg(2612130900 + n);
    j.Status = status;
    j.LocalFile = Paths::DataPath(QStringLiteral("Job/PrintFile/") + j.ID + QStringLiteral(".bin"));
    j.CreateTime = at;
    j.Title = QStringLiteral("云任务 ") + j.ID;
    j.Size = size;
    j.SrcLocalPort = 9101;
    j.PrinterSN = QStringLiteral("NB20240001");
    j.UploadTime = at + 1.0 / 86400.0;
    // Only printed jobs (status 1) get a print time four seconds after creation and result code
    // 10001. Every other job has an unknown time and -1.
    j.print_time = status == 1 ? at + 4.0 / 86400.0 : DateTime::Unknown();
    j.result_code = status == 1 ? 10001 : -1;
    j.result_msg = message;
    j.order_status = status;
    return j;
}

// The job details window over a history of fourteen jobs (two pages) and one job still queued.
int ShowJobDetails(QApplication& app, const QString& what) {
    QDir().mkpath(Paths::DataPath(QStringLiteral("Job/PrintFile")));
    std::vector<TTJobInfo> history;
    const QString paperOut =
        QStringLiteral("打印机缺纸，请装入纸张后重新打印（服务器返回：推送时打印机缺纸）");
    for (int n = 0; n < 14; ++n) {
        // n % 5 == 3 gives status 10 (n = 3, 8, 13). Otherwise n % 7 == 5 gives -12 (n = 5, 12).
        // The remaining nine jobs are printed.
        const int status = n % 5 == 3 ? 10 : n % 7 == 5 ? -12 : 1;
        const QString message = status == 10    ? paperOut
                                : status == -12 ? QStringLiteral("上传的打印文件超过大小的限制。")
                                                : QStringLiteral("打印成功");
        history.push_back(
            SampleJob(n, status, 300 - n * 17, status == -12 ? 12582912 : 900 + n * 1500, message));
        // Print data is written only for jobs that did not print.
        if (status != 1) {
            QFile file(history.back().LocalFile);
            if (file.open(QIODevice::WriteOnly))
                file.write("sample print data");
        }
    }
    // The history file holds the fourteen jobs. The list file gets a single job created 0.2
    // minutes ago with status -15.
    JobPacket::Write(Paths::DataPath(QStringLiteral("Job/JobHistory.xml")), history);
    TTJobInfo queued = SampleJob(20, -15, 0.2, 2300);
    QFile file(queued.LocalFile);
    if (file.open(QIODevice::WriteOnly))
        file.write("sample print data");
    file.close();
    JobPacket::Write(Paths::DataPath(QStringLiteral("Job/JobList.xml")), std::vector<TTJobInfo>{queued});
    TInboxDriverInfo catalogue(false);
    ServiceFactories f;
    f.catalogue = &catalogue;
    TCloudPrintService service(f);
    TLogNotifier notifier;
    TJobManager jobs(service, notifier);

    TMainWindowLinks links;
    links.Jobs = &jobs;
    TFormPrintJobInfo w(links);
    // Every sample job belongs to NB20240001, so NB20240003 shows an empty list.
    w.PrinterSN = what == QLatin1String("jobdetails-empty") ? QStringLiteral("NB20240003")
                                                            : QStringLiteral("NB20240001");
    w.show();
    if (what == QLatin1String("jobdetails-filtered")) {
        // The combo box and the view are set to the same index so that they agree.
        w.Filter()->setCurrentIndex(TFormPrintJobInfo::vtFailed);
        w.SelectView(TFormPrintJobInfo::vtFailed);
    }
    PrintGeometry(&w);
    return app.exec();
}

// The result notice: one printed job, or a team-work group of three with one part failed.
int ShowJobResult(QApplication& app, const QString& what) {
    TFormCloudJobResult w;
    // Only the ID, status, printer name and message are filled in.
    auto part = [](const QString& id, const QString& printer, int status, const QString& message = {}) {
        TTJobInfo j;
        j.ID = id;
        j.Status = status;
        j.CloudPrinterName = printer;
        j.result_msg = message;
        return j;
    };
    // The first argument to Present is 1 for the group variant and 0 for a single job. The group's
    // parts share a base ID with _1 and _2 suffixes.
    if (what == QLatin1String("jobresult-group"))
        w.Present(1, {part(QStringLiteral("A2612130931"), QStringLiteral("前台票据打印机"), 1),
                      part(QStringLiteral("A2612130931_1"), QStringLiteral("后厨标签打印机"), 10,
                           QStringLiteral("推送时打印机缺纸")),
                      part(QStringLiteral("A2612130931_2"), QStringLiteral("吧台打印机"), 1)});
    else
        w.Present(0, {part(QStringLiteral("A2612130931"), QStringLiteral("前台票据打印机"), 1)});
    PrintGeometry(&w);
    return app.exec();
}

} // namespace

int main(int argc, char** argv) {
    TNubiApplication app(argc, argv);
    // With no argument, the name is empty and falls through to the usage text.
    const QString what = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();

    // Prefix checks come first and claim every variant of their family. "card-" is five
    // characters, so mid(5) leaves just the PROMPT.
    if (what.startsWith(QLatin1String("bind")))
        return ShowBindPage(app, what);
    if (what.startsWith(QLatin1String("card-")))
        return ShowCardPrompt(app, what.mid(5));
    if (what.startsWith(QLatin1String("jobdetails")))
        return ShowJobDetails(app, what);
    if (what.startsWith(QLatin1String("jobresult")))
        return ShowJobResult(app, what);
    TMainWindowLinks links;
    links.MaxCloudPrinter = 4;
    links.Printers = [] { return SamplePrinters(); };
    links.ListenerActive = [] { return true; };
    links.ProgramVersion = QStringLiteral(NUBISCOPE_VERSION);
    links.Quit = [] { QCoreApplication::quit(); };
    TFormMain2 main(links, {});
    TFormTransparentBG overlay;
    TFormMessageBoxL box;
    main.SetDialogs(&overlay, &box);

    // Kind 0 covers notice0 and any other name starting with "notice". notice1 asks a question
    // (1), and wait uses -1.
    int kind = 0;
    QString text = QStringLiteral("打印机已删除。");
    if (what == QLatin1String("notice1")) {
        kind = 1;
        text = QStringLiteral("确定要删除打印机“前台票据打印机”吗？");
    } else if (what == QLatin1String("wait")) {
        kind = -1;
        text = QStringLiteral("正在安装打印驱动，请稍候……");
    }
    if (what.startsWith(QLatin1String("notice")) || what == QLatin1String("wait")) {
        main.show();
        QTimer::singleShot(300, &main, [&] {
            if (kind == -1) {
                // As ShowNotice shows it, but staying until the picture is taken: ShowNotice
                // gives the wait notice the main window's short change interval.
                box.m_Flag = -1;
                box.m_Title = QStringLiteral("提示");
                box.m_Context = text;
                // A long wait time, as in the card prompts, so the notice does not go away before
                // the picture.
                box.SetWaitTime(600000);
                overlay.m_ParentForm = &main;
                overlay.m_Form = &box;
                overlay.exec();
            } else {
                main.ShowNotice(text, QStringLiteral("提示"), kind);
            }
            // Reached only after the notice returns, so the program ends with it.
            QCoreApplication::quit();
        });
        return app.exec();
    }
    if (what == QLatin1String("main")) {
        main.show();
        PrintGeometry(&main);
        return app.exec();
    }
    if (what == QLatin1String("about")) {
        // The strip is stored collapsed so the About page is shown without it.
        SaveSetting(Keys::AdPanelStatus, QStringLiteral("0"));
        main.show();
        main.SetActivePage(2);
        PrintGeometry(&main);
        return app.exec();
    }
    // Both variants store the sample set; only the stored strip status differs, 0 for collapsed
    // and 1 for expanded.
    if (what == QLatin1String("strip") || what == QLatin1String("strip-expanded")) {
        StoreSampleAds();
        SaveSetting(Keys::AdPanelStatus,
                    what == QLatin1String("strip") ? QStringLiteral("0") : QStringLiteral("1"));
        main.show();
        PrintGeometry(&main);
        return app.exec();
    }
    if (what == QLatin1String("messagebox")) {
        TFormMessageBox m;
        m.SetMainTitle(QStringLiteral("没有找到打印机"));
        m.SetContext(QStringLiteral(
            "局域网内没有找到可以绑定的云打印机。请确认打印机已开机，并与本机连接在同一网络中。"));
        m.show();
        PrintGeometry(&m);
        return app.exec();
    }
    if (what == QLatin1String("frame")) {
        // The bare shared frame, with one label in its content area.
        TFormBase2 f(nullptr, QSize(600, 380));
        f.SetTitle(QStringLiteral("打印详情"));
        auto* l = new QLabel(QStringLiteral("使用公共框架的窗口在这里放它们自己的内容。"), f.Content());
        l->setGeometry(40, 40, 520, 30);
        l->setStyleSheet(QStringLiteral("color:#666666;font-size:14px;"));
        f.show();
        PrintGeometry(&f);
        return app.exec();
    }
    if (what == QLatin1String("licence") || what == QLatin1String("privacy")) {
        TFormAgreement a;
        // The privacy variant uses agreement 1; the licence uses 0.
        a.m_AgreementID = what == QLatin1String("privacy") ? 1 : 0;
        a.show();
        PrintGeometry(&a);
        return app.exec();
    }
    if (what == QLatin1String("installdriver")) {
        // A real download of a catalogue package from the address given (nubisim in the
        // screenshot script, answering slowly or not at all).
        TFormInstallDriver w;
        // The package address travels in StatusMessage1. Without a second argument it is empty.
        w.pinfo.printer_type = 0;
        w.pinfo.StatusMessage1 = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
        w.show();
        PrintGeometry(&w);
        return app.exec();
    }
    if (what == QLatin1String("search")) {
        TFormSearchPrinter2 w;
        // No printers are registered yet, and every driver is reported as present.
        w.Printers = [] { return std::vector<TTPrinterInfo>{}; };
        w.HasDriver = [](const QString&) { return true; };
        w.show();
        // A name typed for the first printer found, once it is listed.
        QTimer poll;
        // Checks every 100 ms until row 0 has a line edit in column 2, then stops, selects column
        // 1 of that row and types the name.
        QObject::connect(&poll, &QTimer::timeout, &w, [&] {
            if (auto* name = qobject_cast<QLineEdit*>(w.Grid()->cellWidget(0, 2))) {
                poll.stop();
                w.Grid()->setCurrentCell(0, 1);
                name->setText(QStringLiteral("前台票据打印机"));
            }
        });
        poll.start(100);
        PrintGeometry(&w);
        return app.exec();
    }
    if (what == QLatin1String("upgrade")) {
        TFormUpgrade w;
        // A forced check passes true for both arguments of GetUpdateFileURL.
        w.m_ForceUpgrade = true;
        w.show();
        PrintGeometry(&w);
        return app.exec();
    }
    if (what == QLatin1String("printersetting")) {
        TFormPrinterSetting w;
        std::vector<TTPrinterInfo> printers = SamplePrinters();
        // All printers share one driver name. The third copies the first with its own SN and
        // queue.
        for (TTPrinterInfo& p : printers)
            p.DestPrintDriver = QStringLiteral("Veradyne VP-58");
        TTPrinterInfo third = printers[0];
        third.SN = QStringLiteral("NB20240004");
        third.DestPrintDriverInstance = QStringLiteral("吧台打印机");
        printers.push_back(third);
        w.Printers = [printers] { return printers; };
        w.ShowErrorBox = [](const QString&) {}; // the sample printer has no system printer
        w.m_PrinterInfo = printers[0];
        // Links the shown printer to the second sample printer as its team-work partner.
        w.m_PrinterInfo.TeamWorkSN = QStringLiteral("NB20240002");
        w.show();
        PrintGeometry(&w);
        return app.exec();
    }
    if (what == QLatin1String("password")) {
        TForm_Password w;
        w.show();
        // Filled in after show, so the window shows the field already typed.
        w.PasswordEdit()->setText(QStringLiteral("0000"));
        PrintGeometry(&w);
        return app.exec();
    }
    if (what == QLatin1String("admin")) {
        TFormAdminConfig w;
        w.show();
        PrintGeometry(&w);
        return app.exec();
    }
    if (what == QLatin1String("mqtttest")) {
        TFormMQTTTest w([] { return SamplePrinters(); });
        w.show();
        PrintGeometry(&w);
        return app.exec();
    }
    if (what == QLatin1String("functest")) {
        TMainWindowLinks links;
        links.Printers = [] { return SamplePrinters(); };
        links.ProgramVersion = QStringLiteral(NUBISCOPE_VERSION);
        TFormFuncTest w(links);
        w.show();
        // The query starts right after the window is shown, against the first sample printer.
        w.Button(QStringLiteral("QueryPrinterInfo"))->click();
        PrintGeometry(&w);
        return app.exec();
    }
    // Usage goes to stderr, and the exit status is 2, as for an unknown card prompt.
    std::fputs(
        "usage: nubiui-gallery main|notice0|notice1|wait|messagebox|frame|licence|privacy|printersetting\n"
        "       nubiui-gallery password|admin|functest|mqtttest\n"
        "       nubiui-gallery about|strip|strip-expanded\n"
        "       nubiui-gallery installdriver PACKAGE-URL\n"
        "       nubiui-gallery search|bind|bind-messages|bind-expanded|bind-lookup\n"
        "       nubiui-gallery jobdetails|jobdetails-filtered|jobdetails-empty|jobresult|jobresult-group\n"
        "       nubiui-gallery card-PROMPT\n",
        stderr);
    return 2;
}
