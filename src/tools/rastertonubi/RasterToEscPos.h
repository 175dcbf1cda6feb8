#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

// CUPS raster (1-bit or 8-bit grey) to ESC/POS raster for the receipt printers of the catalogue.
namespace rastertonubi {

// Anything any local user (or a shared queue's client) sends reaches the filter, so every header
// field is checked against these before a byte of the page is held.
// A line never needs more than a few hundred bytes at the printers' width; padding beyond this
// is not raster any writer produces.
constexpr uint32_t kMaxBytesPerLine = 64 * 1024;
// The longest page the PPDs offer (3276 mm at 203 dpi) with room for the rasteriser's rounding.
constexpr uint32_t kMaxPageRows = 26240;

// When the paper is cut: the PPD's CutMedia choices.
enum class Cut { None, Page, Job };

struct Options {
    // Printable width in dots (58 mm paper: 384, 80 mm: 576 at 203 dpi); a wider raster is
    // refused, since its right part would lie beyond the print head.
    int maxDots = 576;
    // Lines per "GS v 0" block. 255 keeps the block's high line byte 0, which every printer of
    // the family reads correctly, and at 576 dots is 18 KiB, well inside their receive buffer.
    int bandLines = 255;
    Cut cut = Cut::Page;
    // Paper fed beyond the cutting position before each cut (at the end of the job when there
    // is no cut), in dots of 1/203 inch, at most 255.
    int feedDots = 0;
};

// The options of a job: the PPD's defaults (its "*cupsModelNumber", "*DefaultCutMedia" and
// "*DefaultFeedBeforeCut" lines), overridden by the job's own CutMedia and FeedBeforeCut in
// the CUPS option text (argv[5]). Unknown values keep the default.
Options JobOptions(const std::string& ppdFile, const std::string& jobOptions);

// One page as 1-bit rows, 1 = black, most significant bit = leftmost dot.
struct Bitmap {
    int width = 0;
    int bytesPerRow = 0;
    std::vector<std::vector<uint8_t>> rows;
};

// Whether dot (x, y) of a grey value (0 white .. 255 black) prints black: an 8x8 ordered dither,
// so a grey area keeps its share of black dots wherever it lies.
bool DitherBlack(int darkness, int x, int y);

// Reads up to `length` bytes into `buffer`: the count, 0 at the end of the data, -1 on error.
using Reader = std::function<ssize_t(uint8_t* buffer, size_t length)>;
using Writer = std::function<void(const std::string&)>;

// Reads a CUPS raster stream and writes ESC @ and then each page through `write`, one block of
// at most `bandLines` rows at a time, so memory stays at one block whatever the page length.
// A page's white rows before its first and after its last black row are not sent, so the
// receipt starts at the top of the paper and is cut right after its last row.
// The number of pages, or -1 with `error` set when the stream cannot be printed (what was
// written before stays valid ESC/POS made only of the stream's own rows).
int Convert(const Reader& read, const Options& options, const Writer& write, std::string* error);
int Convert(int fd, const Options& options, const Writer& write, std::string* error);

// Decodes the "GS v 0" blocks of an ESC/POS stream back into pages (a cut ends a page); for
// tests and checks.
std::vector<Bitmap> DecodeEscPos(const std::string& data);

} // namespace rastertonubi
