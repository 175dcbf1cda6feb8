#pragma once

#include <QString>

#include "domain/PrinterInfo.h"

class TInboxDriverInfo;

// The card's test print, also sent by nubiscopectl test-print.
namespace TestPrint {

struct TSent {
    QString via;  // the print queue, or 127.0.0.1:port without one
    QString kind; // "test page", "catalogue test page" or "test text"
    QString file; // the page sent, empty for the test text
    int dpi = 0;  // the queue driver's resolution, 0 when unknown
    QString message;
};

// A printer whose queue has a driver above 360 dpi, or that takes large jobs, gets its
// model's test page through its queue; the others get the catalogue's test page or the test
// text. Without a queue the data goes straight to the loopback port and travels as an
// ordinary job all the same. Raises NubiError with the reason when nothing was sent.
// Main thread (it waits for the loopback connection a few seconds at most).
TSent Send(TInboxDriverInfo& catalogue, const TTPrinterInfo& printer, const QString& testText);

} // namespace TestPrint
