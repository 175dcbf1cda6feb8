/*
 * Makes the print queue for a registered cloud printer. PrepareDriverInstance decides whether a
 * catalogue driver exists. MakeDriverInstance allocates and checks the loopback port, replaces any
 * queue of the same name, re-registers the printer and asks the printing system for the queue.
 * AddAndBindPrintDriverInstance chains the two and saves the configuration. Registry and port
 * changes go through OnMain to the main thread, while service queries and printing-system calls
 * stay on the caller's thread.
 */
#include "app/DriverInstanceStep.h"

#include "app/CloudPrintService.h"
#include "base/Lib_Log.h"
#include "base/MainThread.h"
#include "base/NubiError.h"
#include "cloud/AppInfo.h"
#include "cloud/RPC_Print.h"
#include "drivers/InboxDriverInfo.h"
#include "drivers/Lib_Printer.h"
#include "drivers/PrintDriverManager.h"

namespace {

constexpr int kServerDriverType = 1050;
constexpr int kNoPort = 9100;
const char kModelPrefix[] = "VERADYNE ";

// The registry and the driver-instance manager change only on the main thread.
void OnMain(const std::function<void()>& fn) {
    // False means the main thread has closed; raising stops the caller from going on as if the
    // registry had changed.
    if (!RunOnMainThread(fn))
        throw NubiError(QStringLiteral("程序正在退出，操作已取消。"));
}

} // namespace

bool PrepareDriverInstance(TTPrinterInfo& printer) {
    // The trimmed name is written back into the caller's record, which is why printer is taken by
    // reference.
    printer.DestPrintDriverInstance = printer.DestPrintDriverInstance.trimmed();
    if (printer.DestPrintDriverInstance.isEmpty())
        throw NubiError(QStringLiteral("添加并绑定打印驱动时，请指定打印驱动名称！"));
    // When a catalogue driver is already named, no download is needed; only otherwise is the
    // device type checked.
    if (!printer.DestPrintDriver.isEmpty())
        return false;
    if (printer.ServerPrinterInfo.DeviceTypeId != kServerDriverType)
        throw NubiError(QStringLiteral("该打印机型号（%1）不被支持！").arg(SNSuffix(printer.SN).toUpper()));
    return true;
}

QString ModelNameFromCheck(const QString& statusMessage) {
    // The prefix is searched for in the upper-cased text and removed wherever it occurs, so the
    // result is always upper case.
    QString model = statusMessage.toUpper();
    if (!model.contains(QLatin1String(kModelPrefix)))
        throw NubiError(QStringLiteral("服务器返回的打印机型号信息不正确：%1").arg(statusMessage));
    return model.remove(QLatin1String(kModelPrefix));
}

QString ServiceDriverSN(const QString& sn) {
    TTServerResult check;
    // Any return other than 200 is raised as a network failure.
    if (TRPC_Print::CheckPrinterByPCCloud(sn, TAppInfo::SnCheckCode(sn), check) != 200)
        throw NubiError(QStringLiteral("网络不通，请等待网络恢复之后重试！"));
    // An SN shorter than ten characters is replaced by the model name from the check answer; a
    // longer one is returned unchanged.
    return sn.size() < 10 ? ModelNameFromCheck(check.StatusMessage) : sn;
}

TDriverInstanceOutcome MakeDriverInstance(TCloudPrintService& service, TPrintDriverManager& drivers,
                                          TTPrinterInfo printer) {
    TDriverInstanceOutcome out;
    const QString name = printer.DestPrintDriverInstance;
    int maxPrinters = 0;
    OnMain([&] {
        service.AllocLocalPrintNetPort(printer.SN);
        maxPrinters = service.MaxCloudPrinter();
    });
    // Only ports just above the base pass: with MaxCloudPrinter() returning 5, ports 9101 to 9105
    // are accepted, and 9100 or 9106 raise.
    if (printer.SrcLocalPort <= kNoPort || printer.SrcLocalPort > kNoPort + maxPrinters)
        throw NubiError(QStringLiteral("添加驱动实例时云打印机（%1）内部分配的端口号（%2）错误！")
                            .arg(printer.SN)
                            .arg(printer.SrcLocalPort));
    OnMain([&] { drivers.CheckAndAddNubiportPorts(); });
    TLog::Warn(QStringLiteral("即将添加驱动实例（%1）端口号(%2)，本地端口名：%3）")
                   .arg(name)
                   .arg(printer.SrcLocalPort)
                   .arg(TPrintDriverManager::LocalPortName(printer.SrcLocalPort)));

    if (Lib_ExistPrinter(name)) {
        QString message;
        // Deletion counts only when it returns the same name. Otherwise the step stops with a
        // notice and ok false, before the printer is re-registered.
        if (TPrintDriverManager::DeletePrintDriverInstance(name, message) != name) {
            out.notice = QStringLiteral("绑定过程中删除旧打印驱动失败，请稍后重试！");
            return out;
        }
    }

    // The model is asked here, so the main thread only files the answer. A printer whose driver
    // comes from the service keeps its device type: without it a later reinstall would be refused.
    if (printer.printer_type == 0)
        service.QueryModel(printer);
    // Deleting before adding leaves one registry record for the SN, carrying the model queried
    // just above.
    OnMain([&] {
        service.DeletePrinter(printer.SN);
        service.AddCloudPrinter(printer, true);
        drivers.CheckAndAddNubiportPorts();
    });
    out.port = printer.SrcLocalPort;
    out.portName = TPrintDriverManager::LocalPortName(out.port);

    try {
        out.instance = TPrintDriverManager::AddPrintDriverInstance(name, printer.DestPrintDriver,
                                                                   out.portName, printer.SN);
    } catch (...) {
        OnMain([&] { service.UpdateAllDriverInstance(); });
        throw;
    }
    // A different or empty returned name counts as failure. Any queue under the requested name is
    // deleted, the lists are refreshed, and the outcome carries ok false with no instance and no
    // notice.
    if (out.instance != name) {
        // The configuration program may have got half-way.
        QString message;
        if (Lib_ExistPrinter(name))
            TPrintDriverManager::DeletePrintDriverInstance(name, message);
        OnMain([&] {
            drivers.RefreshSystemPrinter();
            service.UpdateAllDriverInstance();
        });
        out.instance.clear();
        return out;
    }
    out.ok = true;
    return out;
}

TDriverInstanceOutcome AddAndBindPrintDriverInstance(TCloudPrintService& service,
                                                     TPrintDriverManager& drivers, TTPrinterInfo printer) {
    // A driver that comes from the service ends the step early with needsServiceDriver set and
    // nothing made.
    if (PrepareDriverInstance(printer)) {
        TDriverInstanceOutcome out;
        out.needsServiceDriver = true;
        return out;
    }
    TDriverInstanceOutcome out = MakeDriverInstance(service, drivers, printer);
    if (!out.ok)
        return out;
    // The window saves a few seconds later; here the record learns its queue at once.
    drivers.RefreshSystemPrinter();
    service.UpdateAllDriverInstance();
    service.SaveConfig();
    return out;
}
