#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "platform/ISpooler.h"

// Spooler functions: free functions over Spooler(); no state of their own, no exceptions.
// Port, printer and driver names compare case-insensitively. A failing function leaves the
// spooler's last error (SpoolerLastError / SpoolerLastErrorText) for its caller.

bool Lib_AddPrinterNetPort(const QString& PortName, const QString& Host, int PortNumber);
bool Lib_GetNetPortInfo(const QString& PortName, SpoolerPort& info);
bool Lib_GetNetPortIP(const QString& PortName, QString& ip);
QString Lib_GetPrinterPort(const QString& PrinterName);
bool Lib_ChangePrinterPort(const QString& PrinterName, const QString& NewPort, QString& OldPort);
bool Lib_OnLinePrinter(const QString& PrinterName, bool Online);
bool Lib_ChangePrinterName(const QString& PrinterName, const QString& NewName);
QString Lib_GetPrinterComment(const QString& PrinterName);
bool Lib_SetPrinterComment(const QString& PrinterName, const QString& Comment);
// The silent form used by the cloud printer registry: empty on any failure.
QString Lib_GetPrinterDriverName(const QString& PrinterName);
// The logging form used by the driver code (logs "GetPrinter失败1：..." on failure).
QString Lib_GetPrinterDriverNameLogged(const QString& PrinterName);
// On failure DriverName is replaced by the system's text for the error.
bool Lib_SetPrinterDriverName(const QString& PrinterName, QString& DriverName);
bool Lib_ExistPrintPort(const QString& PortName);
bool Lib_ExistPrinter(const QString& PrinterName);
bool Lib_ExistPrintDriver(const QString& DriverName);
// Number of queued jobs (at most 1000); 0 when the printer cannot be opened.
int GetJobCount(const QString& PrinterName);
bool Lib_DeletePrinter(const QString& PrinterName, QString& Message);
bool Lib_AddPrinterInstance(const QString& DriverName, const QString& PrinterName, const QString& PortName,
                            const QString& Comment, const QString& PrintProcessor);
int Lib_WriteFileToPrinter(const QString& PrinterName, const QString& FileName);
int Lib_WriteRawStringToPrinter(const QString& PrinterName, const QByteArray& Data, const QString& DocName);
// The printing system's own test page; the job number, or 0 / -1 as the two above.
int Lib_PrintTestPage(const QString& PrinterName);

// Installs a driver from an inf (or PPD) file and creates a printer on it by having the
// configuration program run a print-UI task file. Result: 0 installed (NewPrinterName set; the
// spooler may have changed the name), 1 one more printer but no new name found, -1 not started
// or no new printer.
int Lib_PrintUIAddPrinter(const QString& ConfigTool, const QString& TaskFolder, const QString& PrinterName,
                          const QString& DriverName, const QString& InfFile, const QString& PortName,
                          int Unused, QString& NewPrinterName);

// Version of an installed driver read from its data file (GPD or XML line); empty when none.
QString GetSystemDriverGPDVersion(const QString& DriverName);
// Highest (default) resolution of an installed driver read from its data file; 0 when unknown.
int GetSystemDriverMaxRes(const QString& DriverName);
