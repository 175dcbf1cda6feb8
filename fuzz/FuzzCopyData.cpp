// Copied-data texts come from any program of the user through the local socket.
#include <cstdint>

#include "status/CopyDataMsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)CopyDataMsg(QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size)));
    return 0;
}
