#pragma once

#include <QString>

#include "domain/PrinterInfo.h"

class TInboxDriverInfo;

// The card's test print, also sent by nubiscopectl test-print.
namespace TestPrint {

struct TSent {
    QString via;  // the print queue, or 127.0.0.1:port without one
    QString kind; // "test page" (the printing system's), "catalogue test page" or "test text"
    QString file; // the page sent, empty for the test text
    int dpi = 0;  // the queue driver's resolution, 0 when unknown
    QString message;
};

// The catalogue's test page of the printer's model when its package holds it, else empty.
// Main thread (the catalogue changes there).
QString CatalogueTestPage(TInboxDriverInfo& catalogue, const QString& sn);

// A printer whose queue has a driver above 360 dpi, or that takes large jobs, gets the
// printing system's own test page through its queue; the others get the catalogue's test page
// (`cataloguePage`, as CatalogueTestPage gives it) or the test text. Without a queue the data
// goes straight to the loopback port and travels as an ordinary job all the same. Raises
// NubiError with the reason when nothing was sent. Any thread; it waits for the printing
// system, or for the loopback connection a few seconds at most.
TSent Send(const QString& cataloguePage, const TTPrinterInfo& printer, const QString& testText);
// The same on the main thread.
TSent Send(TInboxDriverInfo& catalogue, const TTPrinterInfo& printer, const QString& testText);

} // namespace TestPrint
