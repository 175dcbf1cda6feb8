// The receipt filter's input: any local user (or a shared queue's client) can send it. Whatever
// the bytes, it ends, and every "GS v 0" block it writes is no wider than the printer and holds
// as many rows as its header says.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "RasterToEscPos.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    const rastertonubi::Reader read = [&](uint8_t* buffer, size_t length) -> ssize_t {
        const size_t n = std::min(length, size - at);
        std::memcpy(buffer, data + at, n);
        at += n;
        return ssize_t(n);
    };
    rastertonubi::Options options;
    options.maxDots = 384;
    std::string error;
    rastertonubi::Convert(
        read, options,
        [](const std::string& bytes) {
            if (bytes.size() >= 8 && bytes[0] == 0x1D && bytes[1] == 'v') {
                const size_t width = uint8_t(bytes[4]) | size_t(uint8_t(bytes[5])) << 8;
                const size_t lines = uint8_t(bytes[6]) | size_t(uint8_t(bytes[7])) << 8;
                if (width == 0 || width > 48 || lines == 0 || lines > 255 ||
                    bytes.size() != 8 + width * lines)
                    std::abort();
            }
        },
        &error);
    return 0;
}
