#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include "base/DateTime.h"
#include "cloud/AppInfo.h"
#include "domain/ServerResult.h"

struct TTPrinterInfo;

// The fields of a job record the job result query reads and writes.
struct TTJobQueryResult {
    QString ID;
    qint8 Status = 0;
    TDateTime print_time = 0;
    int order_status = -1;
    int result_code = -1;
    QString result_msg;
};

// Print calls to the cloud service and the job result query. One instance per transfer; its
// counters belong to that transfer.
class TNetPrinter {
public:
    TNetPrinter() = default;
    // The record is not kept.
    explicit TNetPrinter(const TTPrinterInfo&) {}

    // Delivers one job file over the LAN or through the cloud service, chosen from the
    // printer's statuses and strategy. JobStatus: -9 at the start, -10 no usable path, -20 no
    // reply, 0 sent. Throws when a reply carries "return_code" but is not JSON.
    bool PrintEsc(const TTPrinterInfo& Device, TTServerResult& ServerResult, int& JobStatus,
                  const QString& OrderID, const QString& FileName);
    // Raw job bytes to IP:19100; 200 when written, -1 otherwise (retjson stays empty when the
    // connection failed).
    int DoLocalCall_PrintEsc(const TTPrinterInfo& Device, QString& retjson, QIODevice& aStream,
                             const QString& OrderID);
    // The same with a fall-back to port 9100 and without the per-block log; the direct print.
    static int _DoLocalCall_PrintEsc(const TTPrinterInfo& Device, QString& retjson, QIODevice& aStream,
                                     const QString& OrderID);

    // Direct print without a job (test text and test page): LAN when StatusCode2 is 1 (19100,
    // then 9100), else the cloud's PrintPcESC when StatusCode1 is 1.
    static bool DirectPrintEsc(const TTPrinterInfo& Device, TTServerResult& ret, QIODevice& aStream,
                               const QString& OrderID);

    // PrintPcESC: the job as Base64 form text, stepped POST first and the plain POST when the
    // stepped one failed before the request went out. Returns the outcome (200, HTTP status, -1).
    int DoRemoteCall_PrintEsc(const QString& DeviceID, QString& retjson, const QByteArray& aStream,
                              const QString& OrderID);
    // PrintPcESC without the stepped POST (the direct print of test output).
    static int DoRemoteCall_PrintEscDirect(const QString& DeviceID, QString& retjson,
                                           const QByteArray& aStream, const QString& OrderID);
    // PrintESCFile: the job file as multipart upload, in the order PriorityUploadControl names.
    int DoRemoteCall_PrintFileEsc(const QString& DeviceID, int DeviceTypeId, QString& retjson,
                                  const QString& filename, const QString& OrderID);
    static int DoRemoteCall_Get(const QString& FuncName, const QString& DeviceID, QString& retjson,
                                TTRequestParamType rpt, const QString& OrderID);
    static int DoRemoteCall_Post(const QString& FuncName, const QString& DeviceID, QString& retjson,
                                 TTRequestParamType rpt, const QString& OrderID);

    // The job's result from the service. False when no answer could be read (job unchanged).
    // Throws NubiError when the answer carries "return_code" but is not JSON.
    bool QueryPrintTaskStatus(const QString& DeviceID, TTJobQueryResult& job);
    // The same for any job record with these fields (the job list's record).
    template <class Job> bool QueryPrintTaskStatus(const QString& DeviceID, Job& job) {
        TTJobQueryResult r{job.ID,          static_cast<qint8>(job.Status),
                           job.print_time,  job.order_status,
                           job.result_code, job.result_msg};
        const bool ok = QueryPrintTaskStatus(DeviceID, r);
        job.Status = r.Status;
        job.print_time = r.print_time;
        job.order_status = r.order_status;
        job.result_code = r.result_code;
        job.result_msg = r.result_msg;
        return ok;
    }

    // Progress of the plain POST of PrintPcESC.
    qint64 m_DataSize = 0;
    qint64 m_WriteCount = 0;
    qint64 m_ReadCount = 0;

    // bill_content of PrintPcESC: Base64, then URL-encoded with lower-case hexadecimal digits.
    static QString EncodeBillContent(const QByteArray& data);
    // Reads a print_time of the service ("/" or "-" between date parts); `fallback` when unreadable.
    static TDateTime ParsePrintTime(const QString& text, TDateTime fallback);

private:
    QString PrintEscParams(const QString& DeviceID, const QString& OrderID, const QByteArray& aStream,
                           bool withTimeOut) const;
    int UploadByHttpComponent(const QString& url, const QString& body, QString& reply);
};

// Simulation numbers: SNs that contain them are answered without the service.
inline const QString kSimulationCloudSN = QStringLiteral("19000001");
inline const QString kSimulationLanSN = QStringLiteral("19000002");

// Refuses (with an Error line) values that would travel unencoded but are not in the safe form.
bool CheckSafeParams(const QString& call, std::initializer_list<QString> values);
