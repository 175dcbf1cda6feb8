#include "app/DriverInstanceStep.h"

#include "app/CloudPrintService.h"
#include "base/Lib_Log.h"
#include "base/NubiError.h"
#include "drivers/InboxDriverInfo.h"
#include "drivers/Lib_Printer.h"
#include "drivers/PrintDriverManager.h"

namespace {

constexpr int kServerDriverType = 1050;
constexpr int kNoPort = 9100;

} // namespace

TDriverInstanceOutcome AddAndBindPrintDriverInstance(TCloudPrintService& service,
                                                     TPrintDriverManager& drivers, TTPrinterInfo printer) {
    TDriverInstanceOutcome out;
    printer.DestPrintDriverInstance = printer.DestPrintDriverInstance.trimmed();
    const QString name = printer.DestPrintDriverInstance;
    if (name.isEmpty())
        throw NubiError(QStringLiteral("添加并绑定打印驱动时，请指定打印驱动名称！"));
    if (printer.DestPrintDriver.isEmpty()) {
        if (printer.ServerPrinterInfo.DeviceTypeId != kServerDriverType)
            throw NubiError(
                QStringLiteral("该打印机型号（%1）不被支持！").arg(SNSuffix(printer.SN).toUpper()));
        out.needsServiceDriver = true;
        return out;
    }

    service.AllocLocalPrintNetPort(printer.SN);
    if (printer.SrcLocalPort <= kNoPort || printer.SrcLocalPort > kNoPort + service.MaxCloudPrinter())
        throw NubiError(QStringLiteral("添加驱动实例时云打印机（%1）内部分配的端口号（%2）错误！")
                            .arg(printer.SN)
                            .arg(printer.SrcLocalPort));
    drivers.CheckAndAddNubiportPorts();
    TLog::Warn(QStringLiteral("即将添加驱动实例（%1）端口号(%2)，本地端口名：%3）")
                   .arg(name)
                   .arg(printer.SrcLocalPort)
                   .arg(TPrintDriverManager::LocalPortName(printer.SrcLocalPort)));

    if (Lib_ExistPrinter(name)) {
        QString message;
        if (TPrintDriverManager::DeletePrintDriverInstance(name, message) != name) {
            out.notice = QStringLiteral("绑定过程中删除旧打印驱动失败，请稍后重试！");
            return out;
        }
    }

    // Registered afresh so the model is asked again; the queue takes the port the new
    // registration was given, so queue and record cannot point to different ports.
    service.DeletePrinter(printer.SN);
    printer.ServerPrinterInfo.DeviceTypeId = -1;
    service.AddCloudPrinter(printer);
    out.port = printer.SrcLocalPort;
    out.portName = TPrintDriverManager::LocalPortName(out.port);
    drivers.CheckAndAddNubiportPorts();

    out.instance =
        TPrintDriverManager::AddPrintDriverInstance(name, printer.DestPrintDriver, out.portName, printer.SN);
    if (out.instance != name) {
        out.instance.clear();
        return out;
    }
    // The window version saves a few seconds later from a thread; here the record learns its
    // queue at once and is saved on this thread, never beside another save.
    drivers.RefreshSystemPrinter();
    service.UpdateAllDriverInstance();
    service.SaveConfig();
    out.ok = true;
    return out;
}
