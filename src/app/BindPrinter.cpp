/*
 * Carries out the steps of binding a cloud printer by SN and check code, from the input check
 * through registration to the queue, for callers with or without windows. CheckInput validates in
 * a fixed order and reports the first step that failed. LookupSN, CheckPrinter, QueryModel and
 * AskOnlineDrivers only ask the service and return plain results. CheckDriverUpdate, MakeRecord
 * and Register then work on the catalogue and the TCloudPrintService registry. BindWithoutWindows
 * chains these steps and turns each refusal before registration into a NubiError; CheckInput,
 * MakeRecord and BindWithoutWindows trim and upper-case the SN and code themselves.
 */
#include "app/BindPrinter.h"

#include <algorithm>

#include <QDateTime>

#include "app/CloudPrintService.h"
#include "base/Lib_Log.h"
#include "base/NubiError.h"
#include "cloud/AppInfo.h"
#include "cloud/NetPrinterStatus.h"
#include "cloud/RPC_Print.h"
#include "drivers/Lib_File.h"
#include "drivers/Lib_Printer.h"
#include "drivers/PrintDriverManager.h"
#include "maintenance/Lib_NetWorkAdapterInfo.h"

namespace BindPrinter {

namespace {

// Matches case-insensitively against a copy of the registry, so "ab12345678" counts as bound when
// "AB12345678" is.
bool Registered(const TCloudPrintService& service, const QString& sn) {
    return std::ranges::any_of(service.Printers(), [&](const TTPrinterInfo& p) {
        return p.SN.compare(sn, Qt::CaseInsensitive) == 0;
    });
}

TInputCheck Fail(TInputCheck::Field field, int step, const QString& message) {
    return {field, step, message};
}

} // namespace

// True only for an SN of at least 10 characters whose catalogue entry has CheckSumNecessary 0; a
// 6-character SN always needs its code.
bool CheckCodeOptional(const TInboxDriverInfo& catalogue, const QString& sn) {
    TTInboxDriverInfo entry;
    return sn.size() >= 10 && catalogue.GetDriverInfoFromSN(sn, entry) && entry.CheckSumNecessary == 0;
}

TInputCheck CheckInput(const TCloudPrintService& service, const TInboxDriverInfo& catalogue, const TInput& in,
                       bool knownModelOnly) {
    // Lengths 6, 10 and 11 pass step 1: 9 fails as too short and not 6, and 12 fails as longer
    // than kMaxSN.
    const QString sn = in.sn.trimmed().toUpper();
    if ((sn.size() < 10 && sn.size() != 6) || sn.size() > kMaxSN)
        return Fail(TInputCheck::SN, 1, QStringLiteral("请输入完整的制造编号"));
    // A printer whose SN lookup set printerType 1 passes even when the catalogue has no driver
    // name for it.
    if (knownModelOnly && catalogue.GetDriverNameFromSN(sn).isEmpty() && in.printerType != 1)
        return Fail(TInputCheck::SN, 2, QStringLiteral("尚未支持该机型。"));
    // A code equal to SnCheckCode passes; any other code passes only when the catalogue makes the
    // code optional for this SN.
    if (in.code.trimmed().toUpper() != TAppInfo::SnCheckCode(sn) && !CheckCodeOptional(catalogue, sn))
        return Fail(TInputCheck::CheckCode, 3, QStringLiteral("请输入正确的校验码"));
    if (Registered(service, sn))
        return Fail(TInputCheck::SN, 4, QStringLiteral("您已添加过该云打印机！"));
    const QString name = in.name.trimmed();
    // Both name failures report step 5: an existing system queue of the same name is refused as
    // well as an empty name.
    if (name.isEmpty())
        return Fail(TInputCheck::Name, 5, QStringLiteral("请输入打印机名字"));
    if (Lib_ExistPrinter(name))
        return Fail(TInputCheck::Name, 5, QStringLiteral("该名称已被使用"));
    return {};
}

TLookup LookupSN(const QString& sn) {
    TLookup out;
    TTServerResult answer;
    // Sends the SN's own computed check code, so only the SN matters to this lookup.
    out.number = TRPC_Print::CheckPrinterByPCCloud(sn, TAppInfo::SnCheckCode(sn), answer);
    // With 200, StatusCode kServerDriverType gives printerType 1 and an empty (not nullopt)
    // message, -1 gives the service's own text, and any other code gives the unsupported-model
    // text.
    if (out.number == 200) {
        if (answer.StatusCode == kServerDriverType) {
            out.printerType = 1;
            out.message = QString();
        } else if (answer.StatusCode == -1) {
            out.message = answer.ReturnMessage;
        } else {
            out.message = QStringLiteral("尚未支持该机型。");
        }
        return out;
    }
    TLog::Error(QStringLiteral("查询驱动信息失败：%1").arg(out.number));
    // Any non-200 number marks the lookup failed; only -2 gets a message, the others leave nullopt
    // so the page keeps its waiting text.
    out.printerType = -1;
    if (out.number == -2)
        out.message = QStringLiteral("网络不通，请等待网络恢复后重试！");
    return out;
}

void AskMqttRegistration(const QString& sn) {
    TMqttServer_ConfigInfo info;
    const int number = TRPC_Print::GetMQTTConfigList(sn, info);
    if (number != 200) {
        TLog::Error(QStringLiteral("通过（%1）获取MQTT连接信息失败：%2").arg(sn).arg(number));
        return;
    }
    // The client name is built only for the log line below; nothing here connects.
    const QString client = Lib_GetAMAC() + QStringLiteral("_REG_") +
                           QDateTime::currentDateTime().toString(QStringLiteral("MMddHHmmsszzz"));
    TLog::Info(QStringLiteral("通过（%1）获取到的MQTT连接信息：ClientName=%2, Host=%3, Port=%4")
                   .arg(sn, client, info.address)
                   .arg(info.port));
}

QString TCheck::FailureText() const {
    // Negative numbers are transport failures, e.g. -2 gives "网络错误：-2"; 200 gives an empty text,
    // which callers read as success.
    if (number < 0)
        return QStringLiteral("网络错误：%1").arg(number);
    if (number != 200)
        return QStringLiteral("服务器返回错误：%1").arg(number);
    return {};
}

TCheck CheckPrinter(const QString& sn, const QString& code) {
    TCheck out;
    out.number = TRPC_Print::CheckPrinterByPCCloud(sn, code, out.answer);
    return out;
}

QString TModel::FailureText() const {
    // ReturnCode 0 means the service named the model.
    if (result.ReturnCode == 0)
        return {};
    return QStringLiteral("添加云打印机失败：%1 %2").arg(result.ReturnCode).arg(result.ReturnMessage);
}

TModel QueryModel(const QString& sn) {
    TModel out;
    TNetPrinterStatus::QueryDeviceModel(sn, out.result, out.info);
    return out;
}

std::optional<std::vector<TTInboxDriverInfo>> AskOnlineDrivers() {
    std::vector<TTInboxDriverInfo> online;
    if (!TInboxDriverInfo::LoadOnLineDriverInfo(online))
        return std::nullopt;
    return online;
}

TDriverUpdate CheckDriverUpdate(TInboxDriverInfo& catalogue, const QString& sn,
                                const std::optional<std::vector<TTInboxDriverInfo>>& online) {
    TDriverUpdate out;
    // Passes the online list when there is one, else nullptr; a false answer leaves kind Current.
    if (!catalogue.IsDriverFileNeedUpdate(sn, online ? &*online : nullptr, out.online, out.local))
        return out;
    // A ZipFile containing "http" in any case is taken as a download address; anything else means
    // the newer entry cannot be fetched, and the user is told to check the network.
    if (out.online.ZipFile.toUpper().contains(QLatin1String("HTTP"))) {
        out.kind = TDriverUpdate::Download;
        return out;
    }
    out.kind = TDriverUpdate::NoAddress;
    out.notice =
        QStringLiteral("%1 获取驱动信息失败，请检查网络设置然后重试！\r\n%2").arg(sn, out.online.ZipFile);
    return out;
}

void StoreDownloadedDriver(TInboxDriverInfo& catalogue, TTInboxDriverInfo online) {
    // The catalogue stores the package under "Driver_" plus Lib_GetURLFileName's result for the
    // address, not under the address itself.
    online.ZipFile = QStringLiteral("Driver_") + Lib_GetURLFileName(online.ZipFile);
    catalogue.UpdateDriverInfo(online);
}

TTPrinterInfo MakeRecord(const TInput& in, bool serverDriver) {
    TTPrinterInfo record;
    record.SN = in.sn.trimmed().toUpper();
    record.SNCheckSum = in.code.trimmed().toUpper();
    // Left empty here; AddCloudPrinter fills it from the catalogue only for printer_type 0, and
    // Register's result depends on it.
    record.DestPrintDriver.clear();
    record.printer_type = serverDriver ? 1 : 0;
    return record;
}

bool Register(TCloudPrintService& service, TTPrinterInfo& record, const TTServerPrinterInfo& model,
              const QString& name, bool driverFollows) {
    record.ServerPrinterInfo = model;
    record.DestPrintDriverInstance = name.trimmed();
    // The model was asked on the way here.
    service.AddCloudPrinter(record, true);
    // For a service-driver printer the name stays empty, so without driverFollows the bind counts
    // as failed even though the printer was added.
    if (record.DestPrintDriver.isEmpty() && !driverFollows) {
        TLog::Warn(QStringLiteral("添加（互联网）云打印机失败：%1").arg(record.SN));
        return false;
    }
    TLog::Info(QStringLiteral("已添加（互联网）云打印机：%1").arg(record.SN));
    return true;
}

void ForgetMissingQueue(TCloudPrintService& service, TPrintDriverManager& drivers) {
    drivers.RefreshSystemPrinter();
    service.UpdateAllDriverInstance();
}

TBound BindWithoutWindows(TCloudPrintService& service, TPrintDriverManager& drivers,
                          TInboxDriverInfo& catalogue, const TInput& in) {
    // knownModelOnly is false, so an unknown model is not refused here.
    const TInputCheck input = CheckInput(service, catalogue, in, false);
    if (!input.Ok())
        throw NubiError(input.message);
    TBound out;
    const QString sn = in.sn.trimmed().toUpper();
    AskMqttRegistration(sn);
    const TCheck check = CheckPrinter(sn, in.code.trimmed().toUpper());
    if (!check.FailureText().isEmpty())
        throw NubiError(check.FailureText());
    out.serverDriver = check.ServerDriver();

    TModel model;
    try {
        model = QueryModel(sn);
    } catch (const std::exception& e) {
        throw NubiError(QStringLiteral("添加云打印机失败：%1").arg(QString::fromUtf8(e.what())));
    }
    // A service-driver printer skips the catalogue: the model answer is overwritten as success
    // with kServerDriverType and the SN check's StatusMessage as its name, so a failed model query
    // cannot stop it.
    if (out.serverDriver) {
        model.result.ReturnCode = 0;
        model.info.DeviceTypeId = kServerDriverType;
        model.info.DeviceTypeName = check.answer.StatusMessage;
    } else {
        const TDriverUpdate update = CheckDriverUpdate(catalogue, sn, AskOnlineDrivers());
        if (update.kind == TDriverUpdate::NoAddress)
            throw NubiError(update.notice);
        // The tray program's driver window fetches it; the shipped driver serves until then.
        if (update.kind == TDriverUpdate::Download)
            out.newerDriver = update.online.Version;
    }
    // Checked only after the driver step, so a missing download address is reported before a model
    // failure.
    if (!model.FailureText().isEmpty())
        throw NubiError(model.FailureText());

    out.record = MakeRecord(in, out.serverDriver);
    out.registered = Register(service, out.record, model.info, in.name, out.serverDriver);
    // No queue step here: the registry's queue name for the printer is replaced by whatever queue
    // the printing system has on its port, or cleared.
    if (!out.registered || out.serverDriver) {
        ForgetMissingQueue(service, drivers);
        return out;
    }
    out.queueWanted = true;
    // A failure building the queue is kept in queueError instead of raised, since the printer is
    // already registered.
    try {
        out.queue = AddAndBindPrintDriverInstance(service, drivers, out.record);
    } catch (const std::exception& e) {
        out.queueError = QString::fromUtf8(e.what());
        TLog::Fatal(QStringLiteral("软件发生异常：") + out.queueError);
    }
    return out;
}

} // namespace BindPrinter
