#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "platform/ISpooler.h"

// Spooler functions: free functions over Spooler(); no state of their own, no exceptions.
// Port, printer and driver names compare case-insensitively.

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
bool Lib_SetPrinterDriverName(const QString& PrinterName, QString& DriverName);
bool Lib_ExistPrintPort(const QString& PortName);
bool Lib_ExistPrinter(const QString& PrinterName);
bool Lib_ExistPrintDriver(const QString& DriverName);
int GetJobCount(const QString& PrinterName);
bool Lib_DeletePrinter(const QString& PrinterName, QString& Message);
bool Lib_AddPrinterInstance(const QString& DriverName, const QString& PrinterName, const QString& PortName,
                            const QString& Comment, const QString& PrintProcessor);
int Lib_WriteFileToPrinter(const QString& PrinterName, const QString& FileName);
int Lib_WriteRawStringToPrinter(const QString& PrinterName, const QByteArray& Data, const QString& DocName);

// Highest (default) resolution of an installed driver read from its data file; 0 when unknown.
int GetSystemDriverMaxRes(const QString& DriverName);
