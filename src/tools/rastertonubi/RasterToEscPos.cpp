#include "RasterToEscPos.h"

#include <algorithm>
#include <fstream>

#include <cups/raster.h>

namespace rastertonubi {

namespace {

constexpr uint8_t kBayer8[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},    {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},    {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},   {63, 31, 55, 23, 61, 29, 53, 21},
};

bool BlankRow(const std::vector<uint8_t>& row) {
    return std::all_of(row.begin(), row.end(), [](uint8_t b) { return b == 0; });
}

// Whether the colour space stores ink (1/255 = black) rather than light.
bool InkSpace(unsigned space) {
    return space == CUPS_CSPACE_K || space == CUPS_CSPACE_CMYK || space == CUPS_CSPACE_KCMY;
}

} // namespace

bool DitherBlack(int darkness, int x, int y) {
    // Thresholds 2..254 in steps of 4: pure white never prints, pure black always does.
    const int threshold = kBayer8[y & 7][x & 7] * 4 + 2;
    return darkness > threshold;
}

void AppendPage(const Bitmap& page, const Options& options, std::string& out) {
    size_t used = page.rows.size();
    while (used > 0 && BlankRow(page.rows[used - 1]))
        --used;
    const int band = std::clamp(options.bandLines, 1, 255);
    for (size_t start = 0; start < used; start += static_cast<size_t>(band)) {
        const size_t lines = std::min(used - start, static_cast<size_t>(band));
        const char header[] = {0x1D,
                               'v',
                               '0',
                               0,
                               static_cast<char>(page.bytesPerRow & 0xFF),
                               static_cast<char>((page.bytesPerRow >> 8) & 0xFF),
                               static_cast<char>(lines & 0xFF),
                               static_cast<char>((lines >> 8) & 0xFF)};
        out.append(header, sizeof header);
        for (size_t i = 0; i < lines; ++i)
            out.append(reinterpret_cast<const char*>(page.rows[start + i].data()),
                       page.rows[start + i].size());
    }
    const char feed[] = {0x1B, 'd', static_cast<char>(std::clamp(options.feedLines, 0, 255))};
    out.append(feed, sizeof feed);
    const char cut[] = {0x1D, 'V', 1};
    out.append(cut, sizeof cut);
}

int Convert(int fd, const Options& options, const std::function<void(const std::string&)>& write,
            std::string* error) {
    cups_raster_t* ras = cupsRasterOpen(fd, CUPS_RASTER_READ);
    if (!ras) {
        if (error)
            *error = "not a CUPS raster stream";
        return -1;
    }
    write(std::string("\x1B@", 2));
    cups_page_header2_t header;
    int pages = 0;
    std::vector<uint8_t> line;
    while (cupsRasterReadHeader2(ras, &header)) {
        if (header.cupsBitsPerPixel != 1 && header.cupsBitsPerPixel != 8) {
            if (error)
                *error = "only 1-bit and 8-bit grey raster is supported";
            cupsRasterClose(ras);
            return -1;
        }
        Bitmap page;
        page.width = std::min<int>(static_cast<int>(header.cupsWidth), options.maxDots);
        page.bytesPerRow = (page.width + 7) / 8;
        const bool ink = InkSpace(header.cupsColorSpace);
        line.resize(header.cupsBytesPerLine);
        for (unsigned y = 0; y < header.cupsHeight; ++y) {
            if (cupsRasterReadPixels(ras, line.data(), header.cupsBytesPerLine) != header.cupsBytesPerLine) {
                if (error)
                    *error = "raster data ended early";
                cupsRasterClose(ras);
                return -1;
            }
            std::vector<uint8_t> row(static_cast<size_t>(page.bytesPerRow), 0);
            for (int x = 0; x < page.width; ++x) {
                bool black;
                if (header.cupsBitsPerPixel == 1) {
                    const bool set = (line[static_cast<size_t>(x) >> 3] >> (7 - (x & 7))) & 1;
                    black = ink ? set : !set;
                } else {
                    const int v = line[static_cast<size_t>(x)];
                    black = DitherBlack(ink ? v : 255 - v, x, static_cast<int>(y));
                }
                if (black)
                    row[static_cast<size_t>(x) >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            }
            page.rows.push_back(std::move(row));
        }
        std::string out;
        AppendPage(page, options, out);
        write(out);
        ++pages;
    }
    cupsRasterClose(ras);
    return pages;
}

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
            i += 3;
        } else {
            ++i;
        }
    }
    if (!current.rows.empty())
        pages.push_back(std::move(current));
    return pages;
}

int MaxDotsFromPpd(const std::string& ppdFile, int fallback) {
    std::ifstream in(ppdFile);
    std::string line;
    const std::string key = "*cupsModelNumber:";
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) != 0)
            continue;
        try {
            const int v = std::stoi(line.substr(key.size()));
            return v > 0 ? v : fallback;
        } catch (...) {
            return fallback;
        }
    }
    return fallback;
}

} // namespace rastertonubi
