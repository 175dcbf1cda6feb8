/*
 * Printer records plus the enums that choose a job's route to the printer, its upload format and
 * the step its transfer slot has reached. A printer record carries two separate status sets, each
 * with its own time, code and message. Its size limits and test page sit beside its driver and
 * model data.
 */
#pragma once

#include <QString>
#include <QtGlobal>

#include "base/DateTime.h"

enum TTJobTransmitAllocation : quint8 {
    jtaEnternetPriority = 0, // LAN first ("Enternet" = the local network)
    jtaInternetPriority = 1,
    jtaEnternetOnly = 2,
    jtaInternetOnly = 3,
};

enum TTUploadDataMethod : quint8 { udmBase64Str = 0, udmFileRaw = 1, udmFileZlib = 2 };

enum TTPrintTaskStatus : quint8 { ptsIdle = 0, ptsPrintEsc = 1, ptsQueryPrintTaskStatus = 2, ptsFinish = 3 };

struct TTServerPrinterInfo {
    int DeviceTypeId = -1;
    QString DeviceTypeName;
    int SoftType = -1;
    int DPI = -1;
    int big_type = 0;
};

struct TTPrinterInfo {
    QString SN;
    QString SNCheckSum;
    TDateTime UpdateTime1 = DateTime::Unknown();
    int StatusCode1 = -1;
    QString StatusMessage1 = QStringLiteral("等待更新");
    TDateTime UpdateTime2 = DateTime::Unknown();
    // The second status set is the LAN one. Its defaults, -1 with "不在当前局域网", match
    // LanStatusText(-1), and LanReachable needs this code to be 1.
    int StatusCode2 = -1;
    QString StatusMessage2 = QStringLiteral("不在当前局域网");
    QString IP;
    int SrcLocalPort = 0;
    QString DestPrintDriverInstance;
    QString DestPrintDriver;
    QString CloudPrinterName;
    // A new record defaults to trying the Internet route first and to uploading a zlib-compressed
    // file.
    TTJobTransmitAllocation JobTransmitAllocation = jtaInternetPriority;
    TTUploadDataMethod UploadDataMethod = udmFileZlib;
    qint64 JobMaxSize = 10485760;
    qint64 JobCompressMaxSize = 2097152;
    QString TestPageFile;
    TTServerPrinterInfo ServerPrinterInfo;
    QString TeamWorkSN;
    int printer_type = 0;
    int big_type = 0;
};

// Text of a LAN status code (-1 .. 3; anything else "未知错误").
QString LanStatusText(int code);
// Reachable over the LAN: StatusCode2 = 1 and an IP.
bool LanReachable(const TTPrinterInfo& p);
