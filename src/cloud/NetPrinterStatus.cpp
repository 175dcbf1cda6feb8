/*
 * Asks the cloud service for a printer's status and model, and binds or unbinds a printer, filling
 * a TTServerResult from the reply envelope. Each call first passes the raw reply through Readable,
 * which stops with the envelope's problem text. Only then does ReadEnvelope parse the reply,
 * turning a parse exception into NubiError. BindCall shares that path for the two binding calls
 * and accepts one extra return code as success. The Logged variants catch exceptions, log them and
 * report failure so the caller can go on.
 */
#include "cloud/NetPrinterStatus.h"

#include "base/Lib_Json.h"
#include "base/Lib_Log.h"
#include "base/NubiError.h"
#include "base/OutsideText.h"
#include "cloud/NetPrinter.h"
#include "cloud/RPC_Print.h"
#include "domain/PrinterInfo.h"

namespace {

using LibJson::json;

// Preset as StatusMessage before each query, so it stays there whenever no readable reply with
// return code 0 arrives.
const QString kNoNetwork = QStringLiteral("当前网络不通");

// Envelope rules 1 and 2: false (with the message) when the reply cannot be read.
bool Readable(const QString& reply, TTServerResult& ret) {
    // An empty problem text means the reply passed the envelope checks. Otherwise the text becomes
    // ReturnMessage and the caller stops without parsing.
    const QString problem = LibJson::EnvelopeProblem(reply);
    if (problem.isEmpty())
        return true;
    ret.ReturnMessage = problem;
    return false;
}

// A reply that carries "return_code" but is not JSON is an error for the caller.
LibJson::TEnvelope ReadEnvelope(const QString& reply) {
    // A std::exception from the parse is rethrown as NubiError carrying the same message text.
    try {
        return LibJson::ReadEnvelope(reply);
    } catch (const std::exception& e) {
        throw NubiError(QString::fromUtf8(e.what()));
    }
}

// Posts func with an empty order ID. ret gets CommResult from the transport and ReturnCode and
// ReturnMessage from the envelope. An unreadable reply returns false with only CommResult and the
// problem text set.
bool BindCall(const QString& func, TTRequestParamType rpt, int alsoGood, const QString& DeviceID,
              TTServerResult& ret) {
    QString reply;
    ret.CommResult = TNetPrinter::DoRemoteCall_Post(func, DeviceID, reply, rpt, QString());
    if (!Readable(reply, ret))
        return false;
    const LibJson::TEnvelope env = ReadEnvelope(reply);
    ret.ReturnCode = env.ReturnCode;
    ret.ReturnMessage = env.ReturnMessage;
    return env.ReturnCode == 0 || env.ReturnCode == alsoGood;
}

} // namespace

bool TNetPrinterStatus::QueryPrinterStatus(const QString& DeviceID, TTServerResult& ret) {
    ret.ReturnCode = -1;
    ret.StatusCode = -1;
    ret.StatusMessage = kNoNetwork;
    QString reply;
    // The call goes out even for the simulation number; its reply and transport result are then
    // replaced.
    ret.CommResult = TNetPrinter::DoRemoteCall_Get(QStringLiteral("QueryPrinterStatus"), DeviceID, reply,
                                                   rptDeviceID, QString());
    // A device ID containing the cloud simulation number gets a made-up envelope with status_code
    // 1, and CommResult becomes 200, whatever the service answered.
    if (DeviceID.contains(kSimulationCloudSN)) {
        reply =
            formatJson(QStringLiteral("  "),
                       LibJson::MakeEnvelope(0, QString(), json{{"status_code", 1}, {"status_msg", "正常"}}));
        ret.CommResult = 200;
    }
    if (!Readable(reply, ret))
        return false;
    TLog::Trace(QString::asprintf("QueryPrinterStatus从Internet查询打印机（%s）状态返回：%s",
                                  qUtf8Printable(DeviceID), qUtf8Printable(QStringLiteral("\r\n") + reply)));
    const LibJson::TEnvelope env = ReadEnvelope(reply);
    ret.ReturnCode = env.ReturnCode;
    ret.ReturnMessage = env.ReturnMessage;
    // On a non-zero return code, StatusCode stays -1 and StatusMessage keeps the no-network text,
    // while ReturnMessage holds the service's message.
    if (env.ReturnCode != 0)
        return false;
    ret.Data = env.Data;
    // A missing status_code reads as -1, the same as the preset value.
    ret.StatusCode = LibJson::IntOf(env.data, "status_code", -1);
    ret.StatusMessage = OutsideText::Clean(LibJson::StrOf(env.data, "status_msg"));
    return true;
}

bool TNetPrinterStatus::QueryDeviceModel(const QString& DeviceID, TTServerResult& ret,
                                         TTServerPrinterInfo& ServerPrinterInfo) {
    ret.ReturnCode = -1;
    ret.StatusCode = -1;
    ret.StatusMessage = kNoNetwork;
    TServer_CloudPrinterInfo info;
    QString reply;
    // QueryPrinterInfo is used only for its raw reply. The parsed info record is local and unused,
    // and the fields are read again from the envelope below.
    ret.CommResult = TRPC_Print::QueryPrinterInfo(DeviceID, info, &reply);
    if (!Readable(reply, ret))
        return false;
    const LibJson::TEnvelope env = ReadEnvelope(reply);
    ret.ReturnCode = env.ReturnCode;
    ret.ReturnMessage = env.ReturnMessage;
    if (env.ReturnCode != 0)
        return false;
    ret.Data = env.Data;
    // Here StatusCode and StatusMessage carry the device type id and name, not a printer status;
    // missing values give 0 and an empty name.
    ret.StatusCode = LibJson::IntOf(env.data, "devicetype_id", 0);
    ret.StatusMessage = OutsideText::Clean(LibJson::StrOf(env.data, "devicetype_name"));
    ServerPrinterInfo.DeviceTypeId = ret.StatusCode;
    ServerPrinterInfo.DeviceTypeName = ret.StatusMessage;
    ServerPrinterInfo.SoftType = LibJson::IntOf(env.data, "softtype", 0);
    ServerPrinterInfo.DPI = LibJson::IntOf(env.data, "dpi", 0);
    ServerPrinterInfo.big_type = LibJson::IntOf(env.data, "big_type", 0);
    return true;
}

bool TNetPrinterStatus::BindPrinter(const QString& DeviceID, TTServerResult& ret) {
    // BindPrinter sends the device code parameter form, while UnBindPrinter sends the device ID
    // form.
    return BindCall(QStringLiteral("BindPrinter"), rptDeviceCode, 10205, DeviceID, ret);
}

bool TNetPrinterStatus::UnBindPrinter(const QString& DeviceID, TTServerResult& ret) {
    return BindCall(QStringLiteral("UnBindPrinter"), rptDeviceID, 10204, DeviceID, ret);
}

// Only std::exception is caught. On false, ret holds whatever the query had filled in before the
// throw.
bool TNetPrinterStatus::QueryPrinterStatusLogged(const QString& DeviceID, TTServerResult& ret) {
    try {
        return QueryPrinterStatus(DeviceID, ret);
    } catch (const std::exception& e) {
        TLog::Error(QStringLiteral("QueryPrinterStatus: ") + QString::fromUtf8(e.what()));
        return false;
    }
}

bool TNetPrinterStatus::QueryDeviceModelLogged(const QString& DeviceID,
                                               TTServerPrinterInfo& ServerPrinterInfo) {
    try {
        TTServerResult ret;
        // The result record is local, so only ServerPrinterInfo and the boolean reach the caller.
        return QueryDeviceModel(DeviceID, ret, ServerPrinterInfo);
    } catch (const std::exception& e) {
        TLog::Error(QStringLiteral("QueryDeviceModel: ") + QString::fromUtf8(e.what()));
        return false;
    }
}
