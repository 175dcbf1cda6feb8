#pragma once

#include <QString>

// Printer status codes the cloud service reports, their texts and the codes that allow printing.

// Text of one code; codes without a text of their own give an empty text.
QString PrinterStatusText(int code);
// The cloud path may be used with this Internet status.
bool PrinterStatus_EnabledPrint(int code);
// Texts of a comma-separated list of codes, joined with ";" (paper-kind codes 63..66 and
// 73..76 are left out; codes without a text are named as unknown).
QString Get_PrinterErrorInfo(const QString& codes);
