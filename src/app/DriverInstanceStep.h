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

// Makes the print queue (driver instance) of a registered cloud printer on its loopback port:
// the step after binding and the card's install-driver action share it. The printer is
// registered afresh on the way (the model is asked again and the port allocated anew), and
// the queue is named after `printer.DestPrintDriverInstance`. Raises NubiError with the user's
// text for a missing name, an unsupported model, a port outside the range, and what
// TPrintDriverManager::AddPrintDriverInstance raises; the printer stays registered in every
// case. Main thread only.
TDriverInstanceOutcome AddAndBindPrintDriverInstance(TCloudPrintService& service,
                                                     TPrintDriverManager& drivers, TTPrinterInfo printer);
