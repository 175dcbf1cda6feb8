/*
 * Converts a CUPS raster stream into ESC/POS raster commands for a receipt printer, and reads such
 * output back into bitmaps. Convert feeds libcups through the Source adapter and checks each page
 * header against the Options limits. It packs every pixel row into 1 bit per dot and passes it to
 * PageWriter, which groups rows into GS v 0 bands for the Writer. Cuts or a final feed follow as
 * Options.cut says, and JobOptions fills those Options from PPD defaults, then the job's option
 * string.
 */
#include "RasterToEscPos.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include <cups/cups.h>
#include <cups/raster.h>
#include <unistd.h>

namespace rastertonubi {

namespace {

// The ordered-dither matrix that DitherBlack indexes by the low three bits of y and x, so its
// pattern repeats every 8 dots across and down.
constexpr uint8_t kBayer8[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},    {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},    {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},   {63, 31, 55, 23, 61, 29, 53, 21},
};

// Whether the colour space stores ink (1/255 = black) rather than light.
bool InkSpace(unsigned space) {
    // Any other colour space, unknown ones included, is read as light: Convert flips 1-bit flags
    // and inverts 8-bit values (255 - v) before deciding black.
    return space == CUPS_CSPACE_K || space == CUPS_CSPACE_CMYK || space == CUPS_CSPACE_KCMY;
}

// What libcups reads through: counts the bytes handed over and remembers the end, so that a
// header libcups refuses can be told from the end of the stream.
struct Source {
    const Reader* read = nullptr;
    // Bytes handed to libcups so far; Convert compares this with the count at the last page end.
    uint64_t delivered = 0;
    bool ended = false;
    bool failed = false;
};

// Has the callback signature cupsRasterOpenIO expects: a reader error becomes -1 and end of data
// 0. Once ended, the reader is not called again.
ssize_t ReadSource(void* context, unsigned char* buffer, size_t length) {
    auto* source = static_cast<Source*>(context);
    if (source->ended)
        return 0;
    const ssize_t n = (*source->read)(buffer, length);
    if (n <= 0) {
        source->ended = true;
        source->failed = n < 0;
        return n < 0 ? -1 : 0;
    }
    source->delivered += static_cast<uint64_t>(n);
    return n;
}

// Why a page cannot be printed, or empty when its header is within every limit.
std::string CheckHeader(const cups_page_header2_t& h, const Options& options) {
    // Only single-channel grey passes, since bits per colour must equal bits per pixel: 8-bit CMYK
    // has 32 bits per pixel and is refused.
    if ((h.cupsBitsPerPixel != 1 && h.cupsBitsPerPixel != 8) || h.cupsBitsPerColor != h.cupsBitsPerPixel)
        return "only 1-bit and 8-bit grey raster is supported";
    if (h.cupsWidth == 0 || h.cupsHeight == 0)
        return "the page has no size";
    if (h.cupsWidth > static_cast<unsigned>(options.maxDots))
        return "the page is " + std::to_string(h.cupsWidth) + " dots wide, the printer prints " +
               std::to_string(options.maxDots);
    // Bytes a line needs for its width, rounded up: 578 dots at 1 bit need (578 + 7) / 8 = 73
    // bytes, and at 8 bits 578 bytes. The 64-bit product cannot overflow.
    const uint64_t needed = (uint64_t{h.cupsWidth} * h.cupsBitsPerPixel + 7) / 8;
    if (h.cupsBytesPerLine < needed)
        return "the page's lines are shorter than its width";
    if (h.cupsBytesPerLine > kMaxBytesPerLine)
        return "the page's lines are longer than " + std::to_string(kMaxBytesPerLine) + " bytes";
    if (h.cupsHeight > kMaxPageRows)
        return "the page is " + std::to_string(h.cupsHeight) + " rows long, at most " +
               std::to_string(kMaxPageRows) + " are printed";
    return {};
}

// "GS V 66 n": the printer feeds the last printed row to its cutter, n dots further, and cuts.
std::string CutCommand(const Options& options) {
    const char cut[] = {0x1D, 'V', 66, static_cast<char>(std::clamp(options.feedDots, 0, 255))};
    return std::string(cut, sizeof cut);
}

// Turns the rows of one page into "GS v 0" blocks as they come. White rows are only counted
// until a black row follows, so the white ends of a page cost neither memory nor paper.
class PageWriter {
public:
    PageWriter(int bytesPerRow, const Options& options, const Writer& write)
        : m_BytesPerRow(static_cast<size_t>(bytesPerRow)), m_BandLines(std::clamp(options.bandLines, 1, 255)),
          m_Write(write) {
        m_Band.reserve(8 + m_BytesPerRow * static_cast<size_t>(m_BandLines));
    }

    void AddRow(const uint8_t* row) {
        // An all-zero row is white. White rows before the first black row are dropped, and later
        // ones are only counted. Finish never sends that count, so white at the page end is not
        // fed.
        if (std::all_of(row, row + m_BytesPerRow, [](uint8_t b) { return b == 0; })) {
            if (m_Printed)
                ++m_PendingWhite;
            return;
        }
        // A black row after a gap first sends the counted white rows as zero rows to keep the
        // spacing: black, 3 white, black sends 5 rows.
        for (; m_PendingWhite > 0; --m_PendingWhite)
            Append(nullptr);
        Append(row);
        m_Printed = true;
    }

    // Whether the page had a black row.
    bool Finish() {
        Flush();
        return m_Printed;
    }

private:
    void Append(const uint8_t* row) {
        // A new band starts with the 8-byte header GS 'v' '0' 0, then the row width in bytes
        // little-endian (73 gives 73, 0), then a row count left at 0 until Flush knows it.
        if (m_Lines == 0) {
            const char header[] = {0x1D,
                                   'v',
                                   '0',
                                   0,
                                   static_cast<char>(m_BytesPerRow & 0xFF),
                                   static_cast<char>((m_BytesPerRow >> 8) & 0xFF),
                                   0,
                                   0};
            m_Band.assign(header, header + sizeof header);
        }
        if (row)
            m_Band.append(reinterpret_cast<const char*>(row), m_BytesPerRow);
        else
            m_Band.append(m_BytesPerRow, '\0');
        if (++m_Lines == m_BandLines)
            Flush();
    }

    void Flush() {
        if (m_Lines == 0)
            return;
        // The row count is patched into header bytes 6 and 7 only now, when the band is final;
        // m_Band keeps its capacity for the next band.
        m_Band[6] = static_cast<char>(m_Lines & 0xFF);
        m_Band[7] = static_cast<char>((m_Lines >> 8) & 0xFF);
        m_Write(m_Band);
        m_Lines = 0;
    }

    size_t m_BytesPerRow;
    int m_BandLines;
    const Writer& m_Write;
    std::string m_Band;
    int m_Lines = 0;
    bool m_Printed = false;
    uint64_t m_PendingWhite = 0;
};

// Each error return after cupsRasterOpenIO goes through here, so the libcups handle is closed on
// every such path.
int Fail(cups_raster_t* ras, std::string* error, const std::string& why) {
    if (error)
        *error = why;
    cupsRasterClose(ras);
    return -1;
}

} // namespace

// A matrix entry e gives threshold 4e + 2; for e = 10 that is 42, so darkness 43 and above prints
// at that cell.
bool DitherBlack(int darkness, int x, int y) {
    // Thresholds 2..254 in steps of 4: pure white never prints, pure black always does.
    const int threshold = kBayer8[y & 7][x & 7] * 4 + 2;
    return darkness > threshold;
}

int Convert(const Reader& read, const Options& options, const Writer& write, std::string* error) {
    Source source;
    source.read = &read;
    cups_raster_t* ras = cupsRasterOpenIO(ReadSource, &source, CUPS_RASTER_READ);
    if (!ras) {
        if (error)
            *error = "not a CUPS raster stream";
        return -1;
    }
    cups_page_header2_t header;
    int pages = 0;
    bool printed = false;
    // A header read can fail with the reader at its end and nothing delivered since the last page
    // ended; the stream then ended cleanly. Bytes delivered after that point mean libcups read a
    // header and rejected it.
    uint64_t atPageEnd = source.delivered;
    std::vector<uint8_t> line;
    std::vector<uint8_t> row;
    for (;;) {
        if (!cupsRasterReadHeader2(ras, &header)) {
            if (source.failed)
                return Fail(ras, error, "the raster data cannot be read");
            // libcups refuses a header it finds out of range the same way it reports the end.
            if (!source.ended || source.delivered != atPageEnd)
                return Fail(ras, error, "a page header is damaged or out of range");
            break;
        }
        if (const std::string why = CheckHeader(header, options); !why.empty())
            return Fail(ras, error, why);
        // ESC @ is written once, before the first page, and only after that page's header passed;
        // an empty stream writes nothing.
        if (pages == 0)
            write(std::string("\x1B@", 2));
        const int width = static_cast<int>(header.cupsWidth);
        // Output rows hold 1 bit per dot whatever the input depth; width 578 gives 73 bytes.
        const int bytesPerRow = (width + 7) / 8;
        const bool ink = InkSpace(header.cupsColorSpace);
        line.resize(header.cupsBytesPerLine);
        row.resize(static_cast<size_t>(bytesPerRow));
        PageWriter page(bytesPerRow, options, write);
        for (unsigned y = 0; y < header.cupsHeight; ++y) {
            if (cupsRasterReadPixels(ras, line.data(), header.cupsBytesPerLine) != header.cupsBytesPerLine)
                return Fail(ras, error, "raster data ended early");
            std::fill(row.begin(), row.end(), 0);
            for (int x = 0; x < width; ++x) {
                bool black;
                if (header.cupsBitsPerPixel == 1) {
                    // Bits are packed most significant first: dot x is in byte x / 8 at bit 7 - x
                    // % 8, so dot 10 is byte 1, bit 5. The output row uses the same order.
                    const bool set = (line[static_cast<size_t>(x) >> 3] >> (7 - (x & 7))) & 1;
                    black = ink ? set : !set;
                } else {
                    const int v = line[static_cast<size_t>(x)];
                    // Darkness is the value in ink spaces and 255 minus it otherwise, so white
                    // (255 in a light space) gives darkness 0 and never prints.
                    black = DitherBlack(ink ? v : 255 - v, x, static_cast<int>(y));
                }
                if (black)
                    row[static_cast<size_t>(x) >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            }
            page.AddRow(row.data());
        }
        if (page.Finish()) {
            printed = true;
            if (options.cut == Cut::Page)
                write(CutCommand(options));
        }
        atPageEnd = source.delivered;
        ++pages;
    }
    cupsRasterClose(ras);
    // After the last page comes one cut for Cut::Job, or for Cut::None a feed of feedDots dots
    // with ESC J n. When no page had a black row, neither is sent.
    if (printed && options.cut == Cut::Job) {
        write(CutCommand(options));
    } else if (printed && options.cut == Cut::None && options.feedDots > 0) {
        const char feed[] = {0x1B, 'J', static_cast<char>(std::clamp(options.feedDots, 0, 255))};
        write(std::string(feed, sizeof feed));
    }
    return pages;
}

int Convert(int fd, const Options& options, const Writer& write, std::string* error) {
    const Reader read = [fd](uint8_t* buffer, size_t length) -> ssize_t {
        for (;;) {
            const ssize_t n = ::read(fd, buffer, length);
            if (n >= 0 || errno != EINTR)
                return n;
        }
    };
    return Convert(read, options, write, error);
}

// Each GS v 0 block appends rows to the current bitmap, and each GS V cut closes it as a page,
// even an empty one. Other bytes are skipped one at a time. Width is bytes times 8, so a 578-dot
// page decodes 584 dots wide.
std::vector<Bitmap> DecodeEscPos(const std::string& data) {
    std::vector<Bitmap> pages;
    Bitmap current;
    size_t i = 0;
    auto byte = [&](size_t k) { return static_cast<uint8_t>(data[k]); };
    while (i < data.size()) {
        if (i + 8 <= data.size() && byte(i) == 0x1D && data[i + 1] == 'v' && data[i + 2] == '0') {
            const int bytes = byte(i + 4) | (byte(i + 5) << 8);
            const int lines = byte(i + 6) | (byte(i + 7) << 8);
            i += 8;
            current.bytesPerRow = bytes;
            current.width = bytes * 8;
            for (int l = 0; l < lines && i + static_cast<size_t>(bytes) <= data.size(); ++l) {
                current.rows.emplace_back(data.begin() + static_cast<long>(i),
                                          data.begin() + static_cast<long>(i) + bytes);
                i += static_cast<size_t>(bytes);
            }
        } else if (i + 3 <= data.size() && byte(i) == 0x1D && data[i + 1] == 'V') {
            pages.push_back(std::move(current));
            current = Bitmap{};
            // Functions A (0, 1, 48, 49) have no feed byte, functions B (65, 66) have one.
            i += byte(i + 2) == 65 || byte(i + 2) == 66 ? 4 : 3;
        } else {
            ++i;
        }
    }
    // With Cut::Job every page's rows land in this one bitmap, since only one cut is written.
    if (!current.rows.empty())
        pages.push_back(std::move(current));
    return pages;
}

namespace {

// The value of the first "*keyword:" line of a PPD, without blanks and quotes; empty when absent.
std::string PpdValue(const std::string& ppdFile, const std::string& keyword) {
    std::ifstream in(ppdFile);
    std::string line;
    const std::string key = "*" + keyword + ":";
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) != 0)
            continue;
        std::string value = line.substr(key.size());
        value.erase(std::remove_if(value.begin(), value.end(),
                                   [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '"'; }),
                    value.end());
        return value;
    }
    return {};
}

bool SameText(const std::string& a, const char* b) {
    return a.size() == std::strlen(b) && std::equal(a.begin(), a.end(), b, [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

void SetCut(Options& options, const std::string& value) {
    if (SameText(value, "None"))
        options.cut = Cut::None;
    else if (SameText(value, "Page"))
        options.cut = Cut::Page;
    else if (SameText(value, "Job"))
        options.cut = Cut::Job;
}

// "<n>mm" (0 .. 32 mm) in dots at 203 dpi.
void SetFeed(Options& options, const std::string& value) {
    // Needs digits, then "mm", with at most three digits, so std::stoi cannot throw. 5mm gives 5 ×
    // 203 / 25.4 ≈ 39.96, rounded to 40 dots. A result above 255 leaves feedDots unchanged.
    if (value.size() < 3 || !SameText(value.substr(value.size() - 2), "mm"))
        return;
    const std::string number = value.substr(0, value.size() - 2);
    if (number.empty() ||
        !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        number.size() > 3)
        return;
    const int dots = static_cast<int>(std::lround(std::stoi(number) * 203.0 / 25.4));
    if (dots <= 255)
        options.feedDots = dots;
}

} // namespace

Options JobOptions(const std::string& ppdFile, const std::string& jobOptions) {
    Options options;
    if (!ppdFile.empty()) {
        try {
            // std::stoi throws on an empty or non-numeric value, including an absent keyword; zero
            // or negative keeps the default.
            const int dots = std::stoi(PpdValue(ppdFile, "cupsModelNumber"));
            if (dots > 0)
                options.maxDots = dots;
        } catch (...) {
            // Not a number: the widest model.
        }
        // PPD defaults are applied first and the job's options after, so a job option overrides
        // them.
        SetCut(options, PpdValue(ppdFile, "DefaultCutMedia"));
        SetFeed(options, PpdValue(ppdFile, "DefaultFeedBeforeCut"));
    }
    cups_option_t* parsed = nullptr;
    const int count = cupsParseOptions(jobOptions.c_str(), 0, &parsed);
    if (const char* cut = cupsGetOption("CutMedia", count, parsed))
        SetCut(options, cut);
    if (const char* feed = cupsGetOption("FeedBeforeCut", count, parsed))
        SetFeed(options, feed);
    cupsFreeOptions(count, parsed);
    return options;
}

} // namespace rastertonubi
