#pragma once

#include <functional>
#include <memory>

#include <QString>

#include "domain/PrinterInfo.h"
#include "domain/ServiceInterfaces.h"

class TCloudPrintService;

// How the registry creates what it starts and asks; tests replace single entries with doubles.
struct ServiceFactories {
    IDriverCatalogue* catalogue = nullptr; // not owned; null until the catalogue exists

    std::function<std::unique_ptr<IPrinterPoller>(TCloudPrintService&, int netType, int periodSeconds)>
        poller;
    std::function<std::unique_ptr<IPushChannel>(TCloudPrintService&, const QString& snList)> pushChannel;
    std::function<std::unique_ptr<IJobStatusMonitor>(TCloudPrintService&)> jobStatusMonitor;
    std::function<std::unique_ptr<ITransferThread>(TCloudPrintService&, const TTPrinterInfo& printer,
                                                   const QString& fileName, const QString& orderID,
                                                   int printerIndex)>
        transferThread;
    // QueryDeviceModel of the cloud client; false when the service gave no model.
    std::function<bool(const QString& sn, TTServerPrinterInfo& model)> queryDeviceModel;
    // QueryPrinterStatus of the cloud client: code, message and IP of the printer's Internet status.
    std::function<bool(const QString& sn, int& code, QString& message, QString& ip)> queryPrinterStatus;
};

// The product's implementations.
ServiceFactories DefaultServiceFactories();
