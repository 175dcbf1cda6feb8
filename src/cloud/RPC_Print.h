#pragma once

#include <QString>
#include <QVector>

#include "base/DateTime.h"
#include "cloud/ServerResult.h"

// Driver for one printer (driver service).
struct TServer_DriverInfo {
    int code = -1;
    QString msg;
    QString ver;
    QString url;
    QString driver_name;
    QString publish_date;
    QString _sn;
    QString _local_file;
    QString _driver_dir;
};

// Model data of one printer.
struct TServer_CloudPrinterInfo {
    QString device_id;
    int devicetype_id = 0;
    QString devicetype_name;
    QString var_version;
    QString firmware_version;
    QString last_varversion;
    QString last_firmwareversion;
    int softtype = 0;
    int dpi = 0;
    int big_type = 0;
};

// MQTT brokers: server types 0 and 1, and server type 2. The credentials come from the service
// at run time and live only in memory.
struct TMqttServer_ConfigInfo {
    QString address;
    int port = 0;
    QString user_name;
    QString password;
    QString address2;
    int port2 = 0;
    QString user_name2;
    QString password2;
};

// Newest application version.
struct TSoftWareVersion {
    QString DownUrl;
    QString Version;
    QString Memo;
    QString PublishDate;
    int is_force = -1;
};

struct TADInfo {
    QString ID;
    QString Remark;
    QString Image;
    QString Url;
    TDateTime ModifyTime = 0;
};
using TADInfoList = QVector<TADInfo>;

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
