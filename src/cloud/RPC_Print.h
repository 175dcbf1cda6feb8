#pragma once

#include <QString>
#include <QVector>

#include "base/DateTime.h"
#include "domain/ServerResult.h"
#include "domain/ServiceRecords.h"

// Service information calls. Each returns the HTTP status (200 on success), a transport code
// (-1, -2), or -100 (answer not readable: driver, model and check calls), -196 (advertisement
// service refused), -197 (answer not readable or without "return_code": MQTT, upgrade and
// advertisement calls). `answer`, when given, receives the answer text whatever the outcome.
class TRPC_Print {
public:
    static int Get_PrinterDriverInfo(const QString& SN, TServer_DriverInfo& info, QString* answer = nullptr);
    static int QueryPrinterInfo(const QString& SN, TServer_CloudPrinterInfo& info, QString* answer = nullptr);
    static int GetMQTTConfigList(const QString& deviceId, TMqttServer_ConfigInfo& info,
                                 QString* answer = nullptr);
    static int CheckPrinterByPCCloud(const QString& deviceId, const QString& checkCode, TTServerResult& ret,
                                     QString* answer = nullptr);
    // `readTimeOut` is accepted and not used, as the callers expect.
    static int GetUpgradeInfo(const QString& version, TSoftWareVersion& info, int softwareType,
                              QString* answer = nullptr, int readTimeOut = 0);
    static int GetADInfo_Online(int platformType, TADInfoList& list, QString* answer = nullptr);

    // The driver name without a trailing part in parentheses.
    static QString CutDriverName(const QString& name);
};

// The two service calls of the cloud print service object that hand the raw answer to their
// callers (online driver list, online application version).
namespace CloudServiceInfo {
int GetPcDriveInfo(QString& retjson);
int GetUpgradeInfo(const QString& Version, QString& retjson);
} // namespace CloudServiceInfo
