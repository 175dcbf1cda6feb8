/*
 * Builds the default factory set that the cloud print service uses to create its workers and run
 * its status queries. Each lambda either constructs one concrete class for the requested interface
 * (status poller, push channel, job-status monitor or per-job transfer thread) or forwards to a
 * logged network query. The service and printer arguments are passed straight to the constructors.
 */
#include "app/ServiceFactories.h"

#include "app/CloudPrintService.h"
#include "base/Lib_Log.h"
#include "cloud/NetPrinterStatus.h"
#include "jobs/PrintTask_T.h"
#include "jobs/StatusUpdate_T.h"
#include "status/MqttStatus_T.h"
#include "status/PrinterTask_T.h"

ServiceFactories DefaultServiceFactories() {
    ServiceFactories f;
    f.poller = [](TCloudPrintService& service, int netType, int period) -> std::unique_ptr<IPrinterPoller> {
        return std::make_unique<TPrinterTask_T>(service, netType, period);
    };
    f.pushChannel = [](TCloudPrintService& service, const QString& snList) -> std::unique_ptr<IPushChannel> {
        // The push channel gets the SN list and a report sink built for this service.
        return std::make_unique<TMqttStatus_T>(snList, TMqttReports::ForService(service));
    };
    f.jobStatusMonitor = [](TCloudPrintService&) -> std::unique_ptr<IJobStatusMonitor> {
        return std::make_unique<TStatusUpdate_T>();
    };
    f.transferThread = [](TCloudPrintService& service, const TTPrinterInfo& printer, const QString& fileName,
                          const QString& orderID, int printerIndex) -> std::unique_ptr<ITransferThread> {
        return std::make_unique<TPrintTask_T>(service, printer, fileName, orderID, printerIndex);
    };
    f.queryDeviceModel = [](const QString& sn, TTServerPrinterInfo& model) {
        return TNetPrinterStatus::QueryDeviceModelLogged(sn, model);
    };
    // Fills code and message only when the query succeeds; on failure they keep the caller's
    // values. The fourth parameter is never written.
    f.queryPrinterStatus = [](const QString& sn, int& code, QString& message, QString&) {
        TTServerResult ret;
        if (!TNetPrinterStatus::QueryPrinterStatusLogged(sn, ret))
            return false;
        code = ret.StatusCode;
        message = ret.StatusMessage;
        return true;
    };
    return f;
}
