#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// CUPS raster (1-bit or 8-bit grey) to ESC/POS raster for the receipt printers of the catalogue.
namespace rastertonubi {

struct Options {
    // Printable width in dots (58 mm paper: 384, 80 mm: 576 at 203 dpi); wider pages are cut on
    // the right.
    int maxDots = 576;
    // Lines per "GS v 0" block. 255 keeps the block's high line byte 0, which every printer of
    // the family reads correctly, and at 576 dots is 18 KiB, well inside their receive buffer.
    int bandLines = 255;
    int feedLines = 4; // "ESC d n" before the cut
};

// One page as 1-bit rows, 1 = black, most significant bit = leftmost dot.
struct Bitmap {
    int width = 0;
    int bytesPerRow = 0;
    std::vector<std::vector<uint8_t>> rows;
};

// Whether dot (x, y) of a grey value (0 white .. 255 black) prints black: an 8x8 ordered dither,
// so a grey area keeps its share of black dots wherever it lies.
bool DitherBlack(int darkness, int x, int y);

// Appends the ESC/POS of one page: "GS v 0" blocks (trailing white rows dropped), the feed and
// the partial cut.
void AppendPage(const Bitmap& page, const Options& options, std::string& out);

// Reads a CUPS raster stream from `fd` and writes ESC @ and then each page through `write`.
// The number of pages, or -1 with `error` set when the stream cannot be read.
int Convert(int fd, const Options& options, const std::function<void(const std::string&)>& write,
            std::string* error);

// Decodes the "GS v 0" blocks of an ESC/POS stream back into pages (the cut ends a page); for
// tests and checks.
std::vector<Bitmap> DecodeEscPos(const std::string& data);

// Printable width from a PPD's "*cupsModelNumber:" line; `fallback` when absent.
int MaxDotsFromPpd(const std::string& ppdFile, int fallback);

} // namespace rastertonubi
