// The printer cards' actions of the main window.
#include <algorithm>

#include <QApplication>
#include <QMessageBox>

#include "app/BindPrinter.h"
#include "app/CloudPrintService.h"
#include "app/TestPrint.h"
#include "app/UnbindPrinter.h"
#include "base/Lib_Log.h"
#include "base/NubiError.h"
#include "cloud/RPC_Print.h"
#include "drivers/InboxDriverInfo.h"
#include "drivers/Lib_Printer.h"
#include "drivers/PrintDriverManager.h"
#include "jobs/JobManager.h"
#include "ui/BindPage.h"
#include "ui/ExceptionHandler.h"
#include "ui/PrinterPages.h"
#include "ui/frmInstallDriver.h"
#include "ui/frmMain2.h"
#include "ui/frmPrinterSetting.h"
#include "ui/frmTransparentBG.h"

namespace {

// Title shared by every notice and question of the driver update check, in both of its branches.
const QString kDriverUpdate = QStringLiteral("驱动更新");

// The deletion of a queue on a worker: the user's text when it failed, else empty.
QString RemoveQueue(const TTPrinterInfo& p) {
    try {
        UnbindPrinter::RemoveQueue(p);
    } catch (const NubiError& e) {
        return e.Message();
    }
    return {};
}

QString UpdateQuestion(const QString& local, const QString& online) {
    return QStringLiteral("是否更新打印驱动？\r\n本地版本：%1\r\n网上版本：%2").arg(local, online);
}

} // namespace

// The actions reach dialogs and the error report only through these members, so replacing one
// changes every action that calls it.
void TFormMain2::InitCardActions() {
    AskBox = [this](const QString& title, const QString& text, bool yesNo) {
        const auto first = yesNo ? QMessageBox::Yes : QMessageBox::Ok;
        const auto second = yesNo ? QMessageBox::No : QMessageBox::Cancel;
        QMessageBox box(QMessageBox::Question, title, text, first | second, this);
        // The window speaks Chinese whatever translations the system has.
        box.button(first)->setText(yesNo ? QStringLiteral("是(&Y)") : QStringLiteral("确定"));
        box.button(second)->setText(yesNo ? QStringLiteral("否(&N)") : QStringLiteral("取消"));
        // The negative button is the default, so pressing Enter without choosing declines the
        // action.
        box.setDefaultButton(second);
        // Only the affirmative button counts as consent; a box closed any other way is a refusal.
        return box.exec() == first;
    };
    ShowErrorBox = [this](const QString& text) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("提示"), text, QMessageBox::Ok, this);
        box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
        box.exec();
    };
    // CallStack(1) skips one frame past its own, so the logged stack starts below this lambda.
    ReportError = [](const QString& text) {
        UnhandledException::Report(text, UnhandledException::CallStack(1));
    };
    // Action 6 opens the queue's document defaults; every other action code opens its job list.
    OpenPrinterCommand = [](int action, const QString& queue) {
        PrinterPages::Open(queue, action == 6 ? PrinterPages::DocumentDefaults : PrinterPages::Jobs);
    };
}

// Until a settings window is set, RunTool_PrinterSetting returns without doing anything.
void TFormMain2::SetCardWindows(TFormPrinterSetting* settings) {
    m_SettingWindow = settings;
}

// True while either a card step runs or the bind page is busy, so both kinds of work are covered
// by one check.
bool TFormMain2::CardActionRunning() const {
    return m_CardBusy || m_BindPage->Busy();
}

// Only the flag and the cursor change; no control is disabled here.
void TFormMain2::SetCardBusy(bool busy) {
    m_CardBusy = busy;
    if (busy)
        setCursor(Qt::BusyCursor);
    else
        unsetCursor();
}

// One step of an action on a worker; what it raises is reported on the main thread, and the
// action ends there.
template <class R> void TFormMain2::CardStep(std::function<R()> work, std::function<void(R)> done) {
    // The flag is set before the work is queued and cleared on both the result and the error path,
    // so a raised exception cannot leave it set.
    SetCardBusy(true);
    m_CardStep.RunGuarded<R>(
        this, std::move(work),
        [this, done = std::move(done)](R value) {
            // Cleared before done runs, so a done that starts the next CardStep (as the delete
            // actions do) sets it again instead of having it cleared afterwards.
            SetCardBusy(false);
            done(std::move(value));
        },
        [this](const QString& error) {
            SetCardBusy(false);
            if (ReportError)
                ReportError(error);
        });
}

bool TFormMain2::RunDriverWindow(TTPrinterInfo& pinfo) {
    // A missing driver window or overlay counts as a cancel, without showing anything.
    return m_DriverWindow && m_Overlay && m_DriverWindow->RunFor(*m_Overlay, this, pinfo);
}

// ----------------------------------------------------------------------------- test print

void TFormMain2::RunTool_TestPrintText(const TTPrinterInfo& p) {
    // The worker's result: a NubiError travels back as text rather than through the error path, so
    // a failed send gets a notice instead of the fatal report.
    struct Sent {
        TestPrint::TSent sent;
        QString error;
    };
    // The test page and text are read on the main thread before the worker starts; the worker
    // touches neither the catalogue nor the service.
    const QString page =
        m_Links.Catalogue ? TestPrint::CatalogueTestPage(*m_Links.Catalogue, p.SN) : QString();
    const QString text = m_Links.Service ? m_Links.Service->TestPrintText() : QString();
    CardStep<Sent>(
        [page, p, text] {
            Sent s;
            try {
                s.sent = TestPrint::Send(page, p, text);
            } catch (const NubiError& e) {
                s.error = e.Message();
            }
            return s;
        },
        [this, sn = p.SN](Sent s) {
            if (!s.error.isEmpty()) {
                TLog::Error(QStringLiteral("打印测试失败（%1）：%2").arg(sn, s.error));
                ShowNotice(QStringLiteral("测试打印任务发送失败，请检查打印驱动。\r\n\r\n错误信息：") +
                               s.error,
                           QStringLiteral("出错了"), 0);
                return;
            }
            // The printing system's test page says nothing of its own here, so it gets the
            // same notice as the test text.
            ShowNotice(QStringLiteral("测试打印任务已发送，请留意打印机情况。"), QStringLiteral("提示"), 0);
        });
}

// ------------------------------------------------------------------------ printer settings

void TFormMain2::RunTool_PrinterSetting(const TTPrinterInfo& p) {
    // Only a printer with a print queue has settings; without the window or the overlay nothing
    // happens.
    if (p.DestPrintDriverInstance.isEmpty() || !m_SettingWindow || !m_Overlay)
        return;
    // The window works on its own copy of the record, read back below only when it ends with OK.
    m_SettingWindow->m_PrinterInfo = p;
    m_SettingWindow->Printers = m_Links.Printers;
    m_Overlay->m_ParentForm = this;
    m_Overlay->m_Form = m_SettingWindow;
    if (m_Overlay->exec() != QDialog::Accepted)
        return;
    // The list may have been refreshed while the window was open: the entry is found again.
    const TTPrinterInfo& set = m_SettingWindow->m_PrinterInfo;
    const auto entry = std::find_if(m_PrinterInfos.begin(), m_PrinterInfos.end(),
                                    [&](const TTPrinterInfo& e) { return e.SN == p.SN; });
    if (entry == m_PrinterInfos.end())
        return;
    // When neither field changed, no change is announced.
    if (set.JobTransmitAllocation == entry->JobTransmitAllocation && set.TeamWorkSN == entry->TeamWorkSN)
        return;
    // Only these two fields are copied into the list entry; anything else the window changed in
    // its copy is not taken over.
    entry->JobTransmitAllocation = set.JobTransmitAllocation;
    entry->TeamWorkSN = set.TeamWorkSN;
    // The callback receives the SN and the window's whole record, and is optional.
    if (m_Links.OnChanged_PrinterConfig)
        m_Links.OnChanged_PrinterConfig(p.SN, set);
}

// -------------------------------------------------------------------------- delete printer

void TFormMain2::RunTool_DeleteCloudPrint(const TTPrinterInfo& p) {
    TJobManager* jobs = m_Links.Jobs;
    // Both the service and the job manager are needed, for the unbind at the end.
    if (!m_Links.Service || !jobs)
        return;
    // Working jobs of this SN need a Yes first; they are removed at once, before the deletion
    // question below is asked.
    if (const int n = jobs->GetWorkingJobCount(p.SN); n > 0) {
        const QString text = UnbindPrinter::WaitingJobsQuestion(n);
        TLog::Warn(text);
        if (!AskBox(QStringLiteral("警告"), text, true))
            return;
        jobs->RemoveAllWorkingJob(p.SN);
    }
    const QString queue = p.DestPrintDriverInstance;
    // The existence check runs on a worker; an empty queue name counts as absent without asking
    // the system.
    CardStep<bool>([queue] { return !queue.isEmpty() && Lib_ExistPrinter(queue); },
                   [this, p, queue](bool exists) {
                       // With a queue the question names it and the SN, otherwise only the SN.
                       const QString text =
                           exists ? QString(QStringLiteral("即将删除打印驱动和云打印机？\r\n打印驱动名：") +
                                            queue + QStringLiteral("\r\n制造编号：") + p.SN)
                                  : QString(QStringLiteral("即将删除云打印机？\r\n制造编号：") + p.SN);
                       if (!AskBox(QStringLiteral("提示"), text, false))
                           return;
                       CardStep<QString>([p] { return RemoveQueue(p); },
                                         [this, p](QString failure) {
                                             // A failed queue deletion stops the action here: the
                                             // printer stays bound and the page stays.
                                             if (!failure.isEmpty()) {
                                                 ShowNotice(failure, QStringLiteral("操作失败"), 0);
                                                 return;
                                             }
                                             // The job manager is looked up again; without it the
                                             // unbind is skipped, though the page still changes.
                                             if (TJobManager* jobs = m_Links.Jobs)
                                                 UnbindPrinter::Unbind(*m_Links.Service, *jobs, p);
                                             SetActivePage(0);
                                         });
                   });
}

// ------------------------------------------------------------------ driver instance on/off

void TFormMain2::RunTool_InstallPrintDriverInstance(const TTPrinterInfo& p) {
    // The queue is named after the cloud printer name, or the SN when the printer has none; an SN
    // of A100 with no name gives queue A100.
    TTPrinterInfo record = p;
    record.DestPrintDriverInstance = p.CloudPrinterName.isEmpty() ? p.SN : p.CloudPrinterName;
    // The outcome is not used here.
    m_BindPage->RunTool_AddAndBingPrintDriverInstance(record, [](bool) {});
}

void TFormMain2::RunTool_DeletePrintDriverInstance(const TTPrinterInfo& p) {
    const QString queue = p.DestPrintDriverInstance;
    CardStep<bool>(
        [queue] { return !queue.isEmpty() && Lib_ExistPrinter(queue); },
        [this, p, queue](bool exists) {
            // A queue that is already gone is logged and the page changed, without asking.
            if (!exists) {
                TLog::Warn(QStringLiteral("执行删除打印驱动时发现驱动实例不存在：%1，直接返回！").arg(queue));
                SetActivePage(0);
                return;
            }
            if (!AskBox(QStringLiteral("请确认"), QStringLiteral("删除打印驱动后将无法打印：\r\n") + queue,
                        false))
                return;
            CardStep<QString>([p] { return RemoveQueue(p); },
                              [this](QString failure) {
                                  // Success only says that the deletion is under way; either way
                                  // the card list is refreshed from the system printers.
                                  if (failure.isEmpty())
                                      ShowNotice(QStringLiteral("正在删除打印驱动，请稍候。"),
                                                 QStringLiteral("正在操作"), -1);
                                  else
                                      ShowNotice(failure, QStringLiteral("操作失败"), 0);
                                  // The spooler watcher would say so shortly; the
                                  // card moves to its group now.
                                  OnSystemPrintersRefreshed();
                              });
        });
}

// ---------------------------------------------------------------------- newer driver check

void TFormMain2::RunTool_UpdatePrintDriver(const TTPrinterInfo& p) {
    // Both branches need the catalogue, the first to compare and store drivers, the second only to
    // reach this point.
    if (!m_Links.Catalogue)
        return;
    // Filled on the worker: online for catalogue printers, driverNumber, driver and localVersion
    // for server-driver printers.
    struct Asked {
        BindPrinter::TCheck check;
        std::optional<std::vector<TTInboxDriverInfo>> online; // catalogue printers
        int driverNumber = 0;                                 // server-driver printers
        TServer_DriverInfo driver;
        QString localVersion;
    };
    const QString queue = p.DestPrintDriverInstance;
    CardStep<Asked>(
        [p, queue] {
            Asked a;
            a.check = BindPrinter::CheckPrinter(p.SN, p.SNCheckSum);
            // A failed check returns at once; the main thread then shows only its text.
            if (!a.check.FailureText().isEmpty())
                return a;
            if (!a.check.ServerDriver()) {
                a.online = BindPrinter::AskOnlineDrivers();
                return a;
            }
            a.driverNumber = TRPC_Print::Get_PrinterDriverInfo(p.SN, a.driver);
            // The local version is that of the driver behind the printer's queue.
            a.localVersion = TPrintDriverManager::GetSystemDriverGPDVersion(Lib_GetPrinterDriverName(queue));
            return a;
        },
        [this, p, queue](Asked a) {
            if (!a.check.FailureText().isEmpty()) {
                ShowErrorBox(a.check.FailureText());
                return;
            }
            if (!a.check.ServerDriver()) {
                // Compares the catalogue's local driver for this SN with the online list fetched
                // on the worker.
                const BindPrinter::TDriverUpdate update =
                    BindPrinter::CheckDriverUpdate(*m_Links.Catalogue, p.SN, a.online);
                if (update.kind == BindPrinter::TDriverUpdate::Current) {
                    ShowNotice(QStringLiteral("当前云打印驱动不需要更新"), kDriverUpdate, 0);
                    return;
                }
                // A newer driver without a package address cannot be fetched.
                if (update.kind == BindPrinter::TDriverUpdate::NoAddress) {
                    ShowNotice(update.notice, QStringLiteral("出错了"), 0);
                    return;
                }
                if (!AskBox(kDriverUpdate, UpdateQuestion(update.local.Version, update.online.Version), true))
                    return;
                // The driver window receives the package address in StatusMessage1 with
                // printer_type 0.
                TTPrinterInfo pinfo;
                pinfo.printer_type = 0;
                pinfo.StatusMessage1 = update.online.ZipFile;
                if (!RunDriverWindow(pinfo))
                    return;
                // The downloaded driver is stored in the catalogue only after the window ended
                // with OK.
                BindPrinter::StoreDownloadedDriver(*m_Links.Catalogue, update.online);
                TTInboxDriverInfo entry;
                // Finds the catalogue entry with the local driver's name; the last match wins, and
                // with none the name stays empty and no system driver is replaced.
                for (int i = 0; i < m_Links.Catalogue->DriverCount(); ++i)
                    if (m_Links.Catalogue->GetDriverInfo(i).Name == update.local.Name)
                        entry = m_Links.Catalogue->GetDriverInfo(i);
                CardStep<bool>(
                    [entry] {
                        if (!entry.Name.isEmpty())
                            TInboxDriverInfo::ReplaceSystemDriver(entry);
                        return true;
                    },
                    [this](bool) { ShowNotice(QStringLiteral("云打印驱动更新完成。"), kDriverUpdate, 0); });
                return;
            }

            // Any other number returned by the server query is shown as a network error with that
            // number.
            if (a.driverNumber != 200) {
                ShowErrorBox(QStringLiteral("网络错误：%1").arg(a.driverNumber));
                return;
            }
            if (a.driver.code != 0) {
                ShowErrorBox(QStringLiteral("服务器返回错误：%1 %2").arg(a.driver.code).arg(a.driver.msg));
                return;
            }
            // Versions are compared as integers; a local value of 0 means the installed version
            // could not be read.
            const quint32 online = Lib_VersionToUInt(a.driver.ver);
            const quint32 local = Lib_VersionToUInt(a.localVersion);
            if (local == 0) {
                ShowErrorBox(QStringLiteral("获取驱动 %1 信息失败！").arg(queue));
                return;
            }
            // Equal versions also need no update; only a strictly newer online driver leads on.
            if (online <= local) {
                ShowNotice(QStringLiteral("当前打印驱动不需要更新"), kDriverUpdate, 0);
                return;
            }
            if (!AskBox(kDriverUpdate, UpdateQuestion(a.localVersion, a.driver.ver), true))
                return;
            // The window installs into a temporary queue named temp_ plus the SN, for example
            // temp_A100, with printer_type 1.
            TTPrinterInfo pinfo;
            pinfo.SN = p.SN;
            pinfo.SNCheckSum = p.SNCheckSum;
            pinfo.DestPrintDriverInstance = QStringLiteral("temp_") + p.SN;
            pinfo.printer_type = 1;
            const QString temp = pinfo.DestPrintDriverInstance;
            if (!RunDriverWindow(pinfo))
                return;
            // After the window, the temporary queue is deleted on a worker; the notice appears
            // only when it existed and its deletion succeeded.
            CardStep<bool>(
                [temp] {
                    QString message;
                    return Lib_ExistPrinter(temp) && Lib_DeletePrinter(temp, message);
                },
                [this](bool removed) {
                    if (removed)
                        ShowNotice(QStringLiteral("打印驱动更新完成。"), kDriverUpdate, 0);
                });
        });
}
