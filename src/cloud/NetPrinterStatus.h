#pragma once

#include <QString>

#include "domain/ServerResult.h"

struct TTServerPrinterInfo;

// Printer status, model and binding through the cloud service. (The LAN side of printer
// status, discovery by UDP, belongs with the pollers.)
class TNetPrinterStatus {
public:
    // Internet status of the printer: ret.StatusCode / StatusMessage from return_data.
    static bool QueryPrinterStatus(const QString& DeviceID, TTServerResult& ret);
    // Model data of the printer into ServerPrinterInfo.
    static bool QueryDeviceModel(const QString& DeviceID, TTServerResult& ret,
                                 TTServerPrinterInfo& ServerPrinterInfo);
    // The two queries for callers that go on with other printers: a reply that cannot be read
    // (which raises above) is logged and counts as a failed query.
    static bool QueryPrinterStatusLogged(const QString& DeviceID, TTServerResult& ret);
    static bool QueryDeviceModelLogged(const QString& DeviceID, TTServerPrinterInfo& ServerPrinterInfo);
    // Success when return_code is 0 or 10205 (already bound to this application).
    static bool BindPrinter(const QString& DeviceID, TTServerResult& ret);
    // Success when return_code is 0 or 10204 (not bound).
    static bool UnBindPrinter(const QString& DeviceID, TTServerResult& ret);
};
