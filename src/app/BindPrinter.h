#pragma once

#include <optional>
#include <vector>

#include <QString>

#include "app/DriverInstanceStep.h"
#include "domain/PrinterInfo.h"
#include "domain/ServerResult.h"
#include "drivers/InboxDriverInfo.h"

class TCloudPrintService;
class TInboxDriverInfo;
class TPrintDriverManager;

// Binding a cloud printer by SN and check code: the steps the bind page, the LAN search and
// nubiscopectl share. Steps that ask the service say "any thread" and belong on a worker when
// a window waits; the others read or change the registry and the catalogue on the main thread.
namespace BindPrinter {

// Device type the service's SN check reports for a printer whose driver it supplies.
constexpr int kServerDriverType = 1050;
constexpr int kMaxSN = 11;
constexpr int kMaxCheckCode = 10;
constexpr int kMaxName = 20;

struct TInput {
    QString sn; // as typed; compared in upper case
    QString code;
    QString name;
    // Outcome of the SN lookup: 1 when the service supplies the model's driver.
    int printerType = 0;
};

// The first step of the input check that failed, in the order the bind page checks.
struct TInputCheck {
    enum Field { None, SN, CheckCode, Name };
    Field field = None;
    // 1 length of the SN, 2 known model, 3 check code, 4 already bound, 5 name; 6 when all passed.
    int step = 6;
    QString message;
    bool Ok() const { return field == None; }
};

// knownModelOnly: refuse a model neither the catalogue nor the SN lookup knows (the page).
// The command line registers such a printer without a queue instead. Main thread.
TInputCheck CheckInput(const TCloudPrintService& service, const TInboxDriverInfo& catalogue, const TInput& in,
                       bool knownModelOnly);

// Whether the check code may differ from the SN's: models whose catalogue entry says so.
bool CheckCodeOptional(const TInboxDriverInfo& catalogue, const QString& sn);

// The SN field's lookup of a model the catalogue does not know. Any thread.
struct TLookup {
    int number = 0;      // 200, negative for a transport failure, else an HTTP error
    int printerType = 0; // 1 service driver, 0 nothing special, -1 the lookup failed
    // The SN message to show; nullopt keeps "正在查询驱动信息……" in place.
    std::optional<QString> message;
};
TLookup LookupSN(const QString& sn);

// Asks the MQTT registration data and logs it; the bind goes on either way. Any thread.
void AskMqttRegistration(const QString& sn);

// The service's check of SN and check code. Any thread.
struct TCheck {
    int number = 0;
    TTServerResult answer;
    bool ServerDriver() const { return answer.ReturnCode == 0 && answer.StatusCode == kServerDriverType; }
    // "网络错误：…" / "服务器返回错误：…", empty when the service answered.
    QString FailureText() const;
};
TCheck CheckPrinter(const QString& sn, const QString& code);

// The printer's model from the service. Any thread.
struct TModel {
    TTServerResult result;
    TTServerPrinterInfo info;
    // "添加云打印机失败：code message", empty when the service named the model.
    QString FailureText() const;
};
TModel QueryModel(const QString& sn);

// Whether the catalogue's driver of a catalogue printer is out of date.
struct TDriverUpdate {
    enum Kind { Current, Download, NoAddress };
    Kind kind = Current;
    TTInboxDriverInfo online; // the newer entry; its ZipFile is the package address
    TTInboxDriverInfo local;  // the catalogue's entry it replaces
    QString notice;           // for NoAddress
};
// The service's driver list (any thread); nullopt when it gave none.
std::optional<std::vector<TTInboxDriverInfo>> AskOnlineDrivers();
// Main thread.
TDriverUpdate CheckDriverUpdate(TInboxDriverInfo& catalogue, const QString& sn,
                                const std::optional<std::vector<TTInboxDriverInfo>>& online);
// Files a downloaded and unpacked package in the catalogue. Main thread.
void StoreDownloadedDriver(TInboxDriverInfo& catalogue, TTInboxDriverInfo online);

// The working record of a bind whose checks passed.
TTPrinterInfo MakeRecord(const TInput& in, bool serverDriver);

// Registration with the model the service named; false when it left no driver name, which
// is logged, unless `driverFollows` (the service's driver is fetched afterwards). The record
// comes back with its port and driver. Main thread.
bool Register(TCloudPrintService& service, TTPrinterInfo& record, const TTServerPrinterInfo& model,
              const QString& name, bool driverFollows = false);

// A printer registered under its queue's name with no queue to follow: the record names only a
// queue the printing system has. Main thread.
void ForgetMissingQueue(TCloudPrintService& service, TPrintDriverManager& drivers);

// The whole bind without windows (nubiscopectl). Refusals and failures before registration
// are raised as NubiError with the user's text. A newer catalogue driver is left for the tray
// program's driver window to fetch, and so is a driver the service supplies: such a printer is
// registered without a queue. Main thread.
struct TBound {
    TTPrinterInfo record;
    bool serverDriver = false;
    QString newerDriver;      // version of a newer catalogue driver not fetched
    bool registered = false;  // registration left a driver name
    bool queueWanted = false; // a catalogue printer: the queue step ran
    TDriverInstanceOutcome queue;
    QString queueError; // the queue step raised this
};
TBound BindWithoutWindows(TCloudPrintService& service, TPrintDriverManager& drivers,
                          TInboxDriverInfo& catalogue, const TInput& in);

} // namespace BindPrinter
