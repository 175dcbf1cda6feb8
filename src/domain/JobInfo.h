#pragma once

#include <QString>

#include "base/DateTime.h"

// One print job: a print stream received from the spooler, on its way to a cloud printer.
struct TTJobInfo {
    QString ID;        // unique among working jobs; a team-work copy is "<main ID>_<n>"
    int Status = 0;    // TTJobStatus; kept wider than a byte so odd service values survive
    QString LocalFile; // full path of the job's data file
    TDateTime CreateTime = 0;
    QString Title;
    quint32 Size = 0; // bytes sent to the service (compressed size for zlib printers)
    TDateTime UploadTime = 0;
    TDateTime StatusUpdateTime = 0;
    quint32 TryCount = 0;
    int SrcLocalPort = 0;
    int PrinterNetType = 0; // TTPrinterNetType
    QString PrinterSN;
    TDateTime print_time = 0;
    int result_code = 0;
    QString result_msg;
    int order_status = 0;
    int JobType = 0; // TTJobType
    int SubJobCount = 0;
    QString TeamWorkMainID;
    QString CloudPrinterName;
};

enum TTJobStatus : int {
    jsTerminatedUnknown = -22,
    jsTimeout = -21,
    jsNetworkError = -20,
    jsPrinterUnavailable = -19,
    jsServerError = -18,
    jsReceiving = -17,
    jsInternalError = -16,
    jsWaitingUpload = -15,
    jsPaused = -14,
    jsCancelled = -13,
    jsTooLarge = -12,
    jsNoPrinter = -11,
    jsPrinterStatusError = -10,
    jsUploading = -9,
    jsConnectError = -8,
    jsTransferring = -7,
    jsTransferError = -6,
    jsTransferDone = -5,
    jsStartUploadFailed = -4,
    jsRetriesFailed = -3,
    jsQueryFailed = -2,
    jsUploadedWaitPrint = -1,
    jsSent = 0,
    jsDone = 1,
    jsPrinterDownloadFailed = 2,
    jsPrintTimeout = 3,
    jsFailedUnbound = 4,
    jsReserved = 5,
    jsCoverOpenWhilePrinting = 6,
    jsPaperOutWhilePrinting = 7,
    jsPushPrinterOffline = 8,
    jsPushCoverOpen = 9,
    jsPushPaperOut = 10,
    jsPushNotRegistered = 11,
    jsPushNoStatus = 12,
    jsUserCancelled = 13,
    jsError = 14, // 14 .. 98
    jsUnknownError = 99,
};

enum TTJobType : int { jtSingle = 0, jtTeamMain = 1, jtTeamSub = 2 };

enum TTPrinterNetType : int { pntCloud = 0, pntLan = 1, pntInternet = 2 };

// Text shown to users and written into logs; empty outside -22 .. 99.
QString JobStatusText(int status);
// Statuses that move a job from the working list to the history.
bool IsFinalJobStatus(int status);
// Statuses from which a transfer may be started.
bool IsDispatchableJobStatus(int status);
// "云", "局域网", "互联网"; empty for other values.
QString PrinterNetTypeText(int netType);

// A job result received by push.
struct TTMqttJobInfo {
    QString PrinterSN;
    QString JobID;
    int MqttJobStatusCode = 0; // 10001 means printed
    QString StatusText;
    TDateTime UpdateTime = 0;
};
