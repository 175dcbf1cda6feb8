#pragma once

#include <QString>

#include "domain/PrinterInfo.h"

class TCloudPrintService;
class TPrintDriverManager;

// What the driver-instance step of a registered cloud printer ended with.
struct TDriverInstanceOutcome {
    bool ok = false;
    QString instance; // the print queue made for the printer
    int port = 0;     // the loopback port the queue prints to
    QString portName;
    // Why no queue was made, in the user's words, when the step decided it itself (a raised
    // failure carries its text in the NubiError instead).
    QString notice;
    // The printer's driver is not in the catalogue: it comes from the service as a download,
    // which only the tray program's driver window performs.
    bool needsServiceDriver = false;
};

// The print queue (driver instance) of a registered cloud printer on its loopback port: the
// step after binding, and the card's install-driver action. Errors are raised as NubiError
// with the user's text; the printer stays registered in every case.

// The checks before anything is made: trims the queue name and raises for a missing name or a
// model neither the catalogue nor the service supplies a driver for. True when the driver
// comes from the service (device type 1050 without a catalogue driver): the driver window
// must fetch it first. Any thread.
bool PrepareDriverInstance(TTPrinterInfo& printer);

// For a printer whose driver comes from the service: asks the service again (raising
// "网络不通，请等待网络恢复之后重试！" unless it answers) and gives the SN the driver window
// works with (the model name for a six-character SN). Any thread; asks the service.
QString ServiceDriverSN(const QString& sn);

// The model name the service's check answer carries for a six-character SN, as the driver
// window takes it; raises when the text names no model of ours.
QString ModelNameFromCheck(const QString& statusMessage);

// Makes the queue: the printer's port, the old queue of that name removed, the printer
// registered afresh (its model asked again, its port allocated anew; the queue takes that
// port, so queue and record never point to different ports) and the queue created. Runs on a
// worker or on the main thread: the registry and the driver-instance manager are reached on
// the main thread, the service and the printing system on the calling thread. A queue the
// printing system made half-way is removed again, so a failure leaves no queue behind and
// none named in the record.
TDriverInstanceOutcome MakeDriverInstance(TCloudPrintService& service, TPrintDriverManager& drivers,
                                          TTPrinterInfo printer);

// The whole step without windows (nubiscopectl): a printer whose driver must be fetched from
// the service is reported, not made. On success the record learns its queue and is saved at
// once. Main thread.
TDriverInstanceOutcome AddAndBindPrintDriverInstance(TCloudPrintService& service,
                                                     TPrintDriverManager& drivers, TTPrinterInfo printer);
