// Answers to the LAN discovery request arrive from anyone on the network.
#include <cstdint>

#include "status/NetPrinterStatus_Lan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray datagram(reinterpret_cast<const char*>(data), qsizetype(size));
    TTPrinterInfo entry;
    (void)TNetPrinterStatus_Lan::ParseAnswer(datagram, TNetPrinterStatus_Lan::kPort,
                                             QStringLiteral("127.0.0.2"), entry);
    (void)TNetPrinterStatus_Lan::RequestDatagram(QString::fromUtf8(datagram));
    return 0;
}
