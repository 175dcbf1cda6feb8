// Task files for the configuration program: the first line is read as the tool reads it, and
// any four values quoted by our writer must come back exactly, so no value can smuggle in a
// switch or end its quotes early.
#include <cstdint>
#include <cstdlib>

#include "drivers/Lib_TaskFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString line = text.section(QLatin1Char('\n'), 0, 0).remove(QLatin1Char('\r'));
    if (const std::optional<TPrintUITask> task = Lib_ParsePrintUIArguments(line)) {
        const auto again = Lib_ParsePrintUIArguments(
            Lib_PrintUIArguments(task->PrinterName, task->InfFile, task->PortName, task->DriverName));
        if (!again || again->PrinterName != task->PrinterName || again->InfFile != task->InfFile ||
            again->PortName != task->PortName || again->DriverName != task->DriverName)
            std::abort();
    }

    const QStringList parts = text.split(QLatin1Char('|'));
    if (parts.size() < 4 || parts[0].isEmpty() || parts[1].isEmpty() || parts[2].isEmpty() ||
        parts[3].isEmpty())
        return 0;
    const auto task = Lib_ParsePrintUIArguments(Lib_PrintUIArguments(parts[0], parts[1], parts[2], parts[3]));
    if (!task || task->PrinterName != parts[0] || task->InfFile != parts[1] || task->PortName != parts[2] ||
        task->DriverName != parts[3])
        std::abort();
    return 0;
}
