// rastertonubi: CUPS filter from CUPS raster to the ESC/POS raster of the catalogue's receipt
// printers. Called as FILTER job user title copies options [file]; writes to stdout.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "RasterToEscPos.h"

int main(int argc, char** argv) {
    if (argc < 6 || argc > 7) {
        std::fputs("Usage: rastertonubi job user title copies options [file]\n", stderr);
        return 1;
    }
    int fd = 0;
    if (argc == 7) {
        fd = ::open(argv[6], O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "ERROR: cannot open %s\n", argv[6]);
            return 1;
        }
    }
    const char* ppd = std::getenv("PPD");
    const rastertonubi::Options options = rastertonubi::JobOptions(ppd ? ppd : "", argv[5]);
    std::string error;
    const int pages = rastertonubi::Convert(
        fd, options,
        [](const std::string& bytes) {
            std::fwrite(bytes.data(), 1, bytes.size(), stdout);
            std::fflush(stdout);
        },
        &error);
    if (fd > 0)
        ::close(fd);
    if (pages < 0) {
        std::fprintf(stderr, "ERROR: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "INFO: %d page(s) sent\n", pages);
    return 0;
}
