#pragma once

#include <QString>
#include <QVector>

#include "base/DateTime.h"

// What the service information calls answer.

// Digest of a file the service offers, as hex text; empty where the answer gives none. A
// download that is given one keeps the file only when every given digest matches.
struct TFileChecksum {
    QString sha256;
    QString md5;
    bool IsEmpty() const { return sha256.isEmpty() && md5.isEmpty(); }
};

// Driver for one printer (driver service).
struct TServer_DriverInfo {
    int code = -1;
    QString msg;
    QString ver;
    QString url;
    QString driver_name;
    QString publish_date;
    TFileChecksum checksum; // "sha256", "md5" of the package at `url`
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
