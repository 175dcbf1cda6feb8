// The receipt printers' CUPS filter: CUPS raster in, ESC/POS raster out, checked by decoding
// the "GS v 0" blocks back into a bitmap.
#include <cstring>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cups/raster.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "RasterToEscPos.h"
#include "support/TestSupport.h"

using rastertonubi::Bitmap;

namespace {

// Half-open rectangle: Contains accepts x in [x0, x1) and y in [y0, y1), so Box{100, 50, 200, 150}
// covers exactly 100 x 100 dots.
struct Box {
    int x0, y0, x1, y1; // inclusive-exclusive
    bool Contains(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

// One raster page: `grey(x, y)` gives 0 (white) .. 255 (black).
struct PageSpec {
    // Size in dots; WriteRaster stores one byte per dot when bits is 8 and treats any other value
    // as one bit per dot.
    unsigned width, height, bits;
    cups_cspace_t space;
    std::function<int(int, int)> grey;
};

// Writes the pages with libcups' own writer at 203 dpi, chunked, with each line padded to whole
// bytes: 576 dots at 1 bit give 72 bytes, and 8 bits give 576. In CUPS_CSPACE_K the stored value
// is ink; in every other space it is light, so the same grey function yields inverted bytes. The
// path is returned so that a call can be passed straight on.
QString WriteRaster(const QString& path, const std::vector<PageSpec>& pages) {
    const int fd = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    cups_raster_t* ras = cupsRasterOpen(fd, CUPS_RASTER_WRITE);
    for (const PageSpec& p : pages) {
        cups_page_header2_t h;
        // Zeroes every header field the page does not set.
        std::memset(&h, 0, sizeof h);
        h.cupsWidth = p.width;
        h.cupsHeight = p.height;
        h.cupsBitsPerColor = p.bits;
        h.cupsBitsPerPixel = p.bits;
        h.cupsBytesPerLine = (p.width * p.bits + 7) / 8;
        h.cupsColorSpace = p.space;
        h.cupsColorOrder = CUPS_ORDER_CHUNKED;
        h.HWResolution[0] = h.HWResolution[1] = 203;
        cupsRasterWriteHeader2(ras, &h);
        // Picks the meaning of the stored values: ink for K, light for the white spaces used here.
        const bool ink = p.space == CUPS_CSPACE_K;
        std::vector<unsigned char> line(h.cupsBytesPerLine);
        for (unsigned y = 0; y < p.height; ++y) {
            // The 1-bit branch only ORs bits in, so the buffer has to be cleared for each line.
            std::fill(line.begin(), line.end(), 0);
            for (unsigned x = 0; x < p.width; ++x) {
                const int g = p.grey(int(x), int(y));
                if (p.bits == 8) {
                    // 8-bit: g = 128 in a white space is stored as 127.
                    line[x] = static_cast<unsigned char>(ink ? g : 255 - g);
                } else if ((g >= 128) == ink) {
                    // The most significant bit is the leftmost dot: x = 9 sets 0x40 in byte 1. In
                    // a white space the bit is set for light dots (g < 128).
                    line[x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
                }
            }
            // One call per line, with exactly cupsBytesPerLine bytes.
            cupsRasterWritePixels(ras, line.data(), h.cupsBytesPerLine);
        }
    }
    cupsRasterClose(ras);
    ::close(fd);
    return path;
}

// Runs the library's Convert in this process on the file and concatenates every chunk its callback
// receives. The page count goes to *pages when it is given, and the error text is dropped.
std::string Convert(const QString& path, const rastertonubi::Options& options, int* pages = nullptr) {
    const int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY);
    std::string out, error;
    const int n = rastertonubi::Convert(
        fd, options, [&](const std::string& b) { out += b; }, &error);
    ::close(fd);
    if (pages)
        *pages = n;
    return out;
}

// Rows or dots beyond the decoded bitmap read as white. Callers can therefore scan the whole
// source page even though leading and trailing white rows were never sent.
bool Black(const Bitmap& b, int x, int y) {
    if (y >= int(b.rows.size()) || x >= b.width)
        return false;
    return (b.rows[size_t(y)][size_t(x) / 8] >> (7 - x % 8)) & 1;
}

// The test runs once for a 1-bit ink page and once for a 1-bit light page. Both must decode to the
// same box.
TEST(RasterToNubiTest, OneBitPageComesBackDotForDot) {
    QTemporaryDir tmp;
    const Box box{100, 50, 200, 150};
    // 1-bit black ink and 1-bit white light both arrive with the box where it was.
    for (cups_cspace_t space : {CUPS_CSPACE_K, CUPS_CSPACE_W}) {
        const QString ras =
            WriteRaster(tmp.filePath(QStringLiteral("p.ras")),
                        {{576, 400, 1, space, [&](int x, int y) { return box.Contains(x, y) ? 255 : 0; }}});
        int pages = 0;
        const std::string out = Convert(ras, {}, &pages);
        ASSERT_EQ(pages, 1);
        // Every job must begin with ESC @, which initialises the printer.
        ASSERT_EQ(out.substr(0, 2), std::string("\x1B@", 2));
        const auto decoded = rastertonubi::DecodeEscPos(out);
        ASSERT_EQ(decoded.size(), 1u);
        const Bitmap& b = decoded[0];
        // 576 dots / 8 = 72 bytes per row.
        EXPECT_EQ(b.bytesPerRow, 72);
        // The white rows before and after the box are not sent: it starts at the top.
        EXPECT_EQ(b.rows.size(), 100u);
        int black = 0, wrong = 0;
        for (int y = 0; y < 400; ++y)
            for (int x = 0; x < 576; ++x) {
                black += Black(b, x, y);
                // Decoded row 0 is page row 50 (box.y0), because the white rows above the box are
                // dropped.
                wrong += Black(b, x, y) != box.Contains(x, y + box.y0);
            }
        // The box is 100 x 100 dots, so 10000 black dots.
        EXPECT_EQ(black, 100 * 100);
        EXPECT_EQ(wrong, 0);
        // The printer feeds the last row to its cutter and cuts.
        EXPECT_EQ(out.substr(out.size() - 4), std::string("\x1DVB\x00", 4));
    }
}

// The page is 8-bit in CUPS_CSPACE_SW, so bytes hold light. A solid box must stay solid, and only
// the grey square may be dithered.
TEST(RasterToNubiTest, GreyIsDithered) {
    QTemporaryDir tmp;
    const Box box{10, 0, 60, 50};
    // 8-bit grey: a black box and a 50% grey square on white.
    const QString ras = WriteRaster(tmp.filePath(QStringLiteral("g.ras")),
                                    {{384, 300, 8, CUPS_CSPACE_SW, [&](int x, int y) {
                                          if (box.Contains(x, y))
                                              return 255;
                                          // The grey square spans x 100..299 and y 100..299.
                                          // Everything else outside the box is white.
                                          return x >= 100 && x < 300 && y >= 100 && y < 300 ? 128 : 0;
                                      }}});
    rastertonubi::Options options;
    // The PPD-less default width is 576 (see the JobOptions table below), so it is narrowed here
    // to the 384-dot page.
    options.maxDots = 384;
    const auto decoded = rastertonubi::DecodeEscPos(Convert(ras, options));
    ASSERT_EQ(decoded.size(), 1u);
    const Bitmap& b = decoded[0];
    EXPECT_EQ(b.bytesPerRow, 48);
    // The grey test drops y < 300 because the loop already stops there.
    int boxBlack = 0, grey = 0, elsewhere = 0;
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 384; ++x) {
            if (box.Contains(x, y))
                boxBlack += Black(b, x, y);
            else if (x >= 100 && x < 300 && y >= 100)
                grey += Black(b, x, y);
            else
                elsewhere += Black(b, x, y);
        }
    EXPECT_EQ(boxBlack, 50 * 50);
    EXPECT_EQ(elsewhere, 0);
    // Half of 40000 dots is 20000. The tolerance of 800 is 2 % of the area.
    EXPECT_NEAR(grey, 200 * 200 / 2, 200 * 200 / 50); // within 2 % of the area
}

// Page 1 is 600 rows with an 8-dot bar on the left. Page 2 is 10 white rows.
TEST(RasterToNubiTest, LongPagesGoInBandsOfAtMost255Lines) {
    QTemporaryDir tmp;
    const QString ras = WriteRaster(tmp.filePath(QStringLiteral("l.ras")),
                                    {{384, 600, 1, CUPS_CSPACE_K, [](int x, int) { return x < 8 ? 255 : 0; }},
                                     {384, 10, 1, CUPS_CSPACE_K, [](int, int) { return 0; }}});
    int pages = 0;
    const std::string out = Convert(ras, {}, &pages);
    ASSERT_EQ(pages, 2);
    std::vector<int> bands;
    // A GS v 0 block is GS 'v' '0' m xL xH yL yH followed by data. Bytes 6 and 7 are the band
    // height, low byte first. The jump skips the 8 header bytes plus 48 bytes per row (384 dots),
    // allowing for the loop's own ++i.
    for (size_t i = 0; i + 8 <= out.size(); ++i)
        if (out[i] == 0x1D && out[i + 1] == 'v' && out[i + 2] == '0') {
            bands.push_back(uint8_t(out[i + 6]) | uint8_t(out[i + 7]) << 8);
            i += 7 + size_t(bands.back()) * 48;
        }
    // 255 + 255 + 90 = 600 rows. The white page adds no band.
    EXPECT_EQ(bands, (std::vector<int>{255, 255, 90}));
    const auto decoded = rastertonubi::DecodeEscPos(out);
    ASSERT_GE(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].rows.size(), 600u);
    EXPECT_EQ(decoded.size(), 1u); // a white page costs no paper
}

// The page is 20000 rows with 16-dot marks in its first and last 10 rows only.
TEST(RasterToNubiTest, MemoryStaysAtOneBlockWhateverThePageLength) {
    QTemporaryDir tmp;
    // Ink at both ends of a long page: the white between them is sent, the page is not held.
    constexpr int kRows = 20000;
    const QString ras = WriteRaster(tmp.filePath(QStringLiteral("long.ras")),
                                    {{384, kRows, 1, CUPS_CSPACE_K, [](int x, int y) {
                                          return (y < 10 || y >= kRows - 10) && x < 16 ? 255 : 0;
                                      }}});
    const int fd = ::open(ras.toLocal8Bit().constData(), O_RDONLY);
    std::string out, error;
    size_t largestWrite = 0;
    const int pages = rastertonubi::Convert(
        fd, {},
        [&](const std::string& b) {
            largestWrite = std::max(largestWrite, b.size());
            out += b;
        },
        &error);
    ::close(fd);
    ASSERT_EQ(pages, 1) << error;
    // No single write may exceed one band: an 8-byte header plus 255 rows of 48 bytes, which is
    // 12248 bytes.
    EXPECT_LE(largestWrite, 8u + 255u * 48u);
    const auto decoded = rastertonubi::DecodeEscPos(out);
    ASSERT_EQ(decoded.size(), 1u);
    ASSERT_EQ(decoded[0].rows.size(), size_t(kRows));
    // x = 15 is the last dot of the 16-dot mark.
    for (int y : {0, 9, kRows - 10, kRows - 1})
        EXPECT_TRUE(Black(decoded[0], 15, y)) << y;
    // Rows just outside the marks, and the middle row, must come out white.
    for (int y : {10, kRows / 2, kRows - 11})
        EXPECT_FALSE(Black(decoded[0], 0, y)) << y;
}

// The minimal PPD gives 384 dots; 5 mm at 203 dpi is 39.96, so 40 dots. Without a PPD the defaults
// are 576 dots, a cut per page and no feed.
TEST(RasterToNubiTest, CutAndFeedFollowThePpdAndTheJob) {
    QTemporaryDir tmp;
    const QString ppd = tmp.filePath(QStringLiteral("r.ppd"));
    testsupport::WriteText(ppd, QStringLiteral("*PPD-Adobe: \"4.3\"\n*cupsModelNumber: 384\n"
                                               "*DefaultCutMedia: Job\n*DefaultFeedBeforeCut: 5mm\n"));
    using rastertonubi::Cut;
    struct Row {
        const char* name;
        bool withPpd;
        const char* job;
        int maxDots;
        Cut cut;
        int feedDots;
    } rows[] = {
        {"no PPD, no options", false, "", 576, Cut::Page, 0},
        {"the PPD's defaults", true, "", 384, Cut::Job, 40},
        {"the job's choices", true, "CutMedia=None FeedBeforeCut=10mm", 384, Cut::None, 80},
        {"case of a choice", true, "CutMedia=page", 384, Cut::Page, 40},
        {"unknown choices keep the default", true, "CutMedia=Sideways FeedBeforeCut=99mm", 384, Cut::Job, 40},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const rastertonubi::Options o =
            rastertonubi::JobOptions(r.withPpd ? ppd.toStdString() : std::string(), r.job);
        EXPECT_EQ(o.maxDots, r.maxDots);
        EXPECT_EQ(o.cut, r.cut);
        EXPECT_EQ(o.feedDots, r.feedDots);
    }

    // Two printed pages around a white one: where the cuts (and the last feed) go.
    auto ink = [](int x, int) { return x < 8 ? 255 : 0; };
    // The pages are 20 inked rows, 20 white rows, then 30 inked rows.
    const QString ras = WriteRaster(tmp.filePath(QStringLiteral("c.ras")),
                                    {{384, 20, 1, CUPS_CSPACE_K, ink},
                                     {384, 20, 1, CUPS_CSPACE_K, [](int, int) { return 0; }},
                                     {384, 30, 1, CUPS_CSPACE_K, ink}});
    // GS V B n feeds n dots and cuts; 0x28 is the 40 dots set below.
    const std::string cut("\x1DVB\x28", 4);
    struct Mode {
        Cut cut;
        std::vector<size_t> pageRows; // as the cuts divide the stream
        size_t cuts;
        bool feedAtEnd;
    } modes[] = {{Cut::Page, {20, 30}, 2, false}, {Cut::Job, {50}, 1, false}, {Cut::None, {50}, 0, true}};
    for (const Mode& m : modes) {
        SCOPED_TRACE(int(m.cut));
        rastertonubi::Options options;
        options.cut = m.cut;
        options.feedDots = 40;
        const std::string out = Convert(ras, options);
        size_t cuts = 0;
        // Counts every occurrence by searching again one byte past the previous match.
        for (size_t at = out.find(cut); at != std::string::npos; at = out.find(cut, at + 1))
            ++cuts;
        EXPECT_EQ(cuts, m.cuts);
        if (m.cuts > 0) {
            EXPECT_EQ(out.substr(out.size() - 4), cut);
        }
        // Only Cut::None must end with the ESC J 0x28 feed.
        EXPECT_EQ(out.substr(out.size() - 3) == std::string("\x1BJ\x28", 3), m.feedAtEnd);
        std::vector<size_t> pageRows;
        for (const Bitmap& page : rastertonubi::DecodeEscPos(out))
            pageRows.push_back(page.rows.size());
        EXPECT_EQ(pageRows, m.pageRows);
    }
}

// A raw raster stream: the sync word and each header as libcups reads them (native byte order),
// then the bytes the case gives, so that headers libcups' own writer would refuse can be sent.
struct RawPage {
    // bytesPerLine is set independently of width and bits, so inconsistent headers can be built.
    // data is appended verbatim: raw lines for CUPS_RASTER_SYNC, and run-length encoded lines for
    // CUPS_RASTER_SYNCv2.
    uint32_t width, height, bits, bytesPerLine;
    std::string data;
};

std::string RawRaster(uint32_t sync, const std::vector<RawPage>& pages) {
    std::string out(reinterpret_cast<const char*>(&sync), sizeof sync);
    for (const RawPage& p : pages) {
        cups_page_header2_t h;
        std::memset(&h, 0, sizeof h);
        h.HWResolution[0] = h.HWResolution[1] = 203;
        h.cupsWidth = p.width;
        h.cupsHeight = p.height;
        h.cupsBitsPerColor = h.cupsBitsPerPixel = p.bits;
        h.cupsBytesPerLine = p.bytesPerLine;
        h.cupsColorSpace = CUPS_CSPACE_K;
        // The header is appended as its in-memory bytes.
        out.append(reinterpret_cast<const char*>(&h), sizeof h);
        out += p.data;
    }
    return out;
}

struct FilterRun {
    // Stays -1 when the file could not be written, the filter timed out, or it did not exit
    // normally.
    int exitCode = -1;
    std::string out, err;
};

// Runs the real filter binary with a 384-dot PPD named in $PPD and the CUPS arguments: job, user,
// title, copies, options, file.
FilterRun RunFilter(const QString& dir, const std::string& raster) {
    const QString ppd = dir + QStringLiteral("/p.ppd");
    testsupport::WriteText(ppd, QStringLiteral("*PPD-Adobe: \"4.3\"\n*cupsModelNumber: 384\n"));
    const QString file = dir + QStringLiteral("/in.ras");
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly) ||
        f.write(raster.data(), qint64(raster.size())) != qint64(raster.size()))
        return {};
    f.close();
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PPD"), ppd);
    p.setProcessEnvironment(env);
    p.start(testsupport::BinPath(QStringLiteral("rastertonubi")),
            {QStringLiteral("1"), QStringLiteral("u"), QStringLiteral("t"), QStringLiteral("1"), QString(),
             file});
    if (!p.waitForFinished(60000))
        return {};
    FilterRun run;
    // A crash counts as -1, so the refusal checks' EXPECT_GT(exitCode, 0) fails on it.
    run.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    run.out = p.readAllStandardOutput().toStdString();
    run.err = p.readAllStandardError().toStdString();
    return run;
}

TEST(RasterToNubiTest, RastersItCannotPrintAreRefused) {
    // Ten 48-byte rows of 0xFF, which is solid black in CUPS_CSPACE_K.
    const std::string black(48 * 10, '\xFF');
    // 16 M white rows in 198 KB: each run repeats its line 256 times.
    std::string rle;
    for (int i = 0; i < (1 << 24) / 256; ++i)
        rle += std::string("\xFF\x2F\x00", 3);
    const std::string truncatedHeader =
        RawRaster(CUPS_RASTER_SYNC, {{384, 10, 1, 48, black}}).substr(0, 1000);
    struct Case {
        const char* name;
        std::string raster;
        const char* why;
        // The number of good pages in front of the bad one.
        size_t printedPages; // pages before the bad part, printed as they were
    };
    // In order: 8 bytes per line where 48 are needed; 2^24 rows; a 2 GiB line; width over 2^31;
    // 576 dots on a 384-dot PPD; 16 bits; zero width; zero height; 100 rows declared but 10 given;
    // a cut header; then a good page before a bad one in each format.
    const std::vector<Case> cases = {
        {"lines shorter than the width", RawRaster(CUPS_RASTER_SYNC, {{384, 10, 1, 8, black}}), "shorter", 0},
        {"16 M rows, compressed", RawRaster(CUPS_RASTER_SYNCv2, {{384, 1u << 24, 1, 48, rle}}), "rows long",
         0},
        {"2 GiB lines", RawRaster(CUPS_RASTER_SYNC, {{384, 10, 1, 0x7FFFFFF8u, black}}), "longer than", 0},
        {"width above 2^31", RawRaster(CUPS_RASTER_SYNC, {{0x80000008u, 10, 1, 0x10000001u, black}}),
         "dots wide", 0},
        {"wider than the printer", RawRaster(CUPS_RASTER_SYNC, {{576, 10, 1, 72, black}}), "dots wide", 0},
        {"16-bit grey", RawRaster(CUPS_RASTER_SYNC, {{384, 10, 16, 768, black}}), "only 1-bit", 0},
        {"zero width", RawRaster(CUPS_RASTER_SYNC, {{0, 10, 1, 0, black}}), "out of range", 0},
        {"zero height", RawRaster(CUPS_RASTER_SYNC, {{384, 0, 1, 48, {}}}), "out of range", 0},
        {"stream ends inside a page", RawRaster(CUPS_RASTER_SYNC, {{384, 100, 1, 48, black}}), "ended early",
         0},
        {"stream ends inside a header", truncatedHeader, "out of range", 0},
        {"a good page, then a bad one",
         RawRaster(CUPS_RASTER_SYNC, {{384, 10, 1, 48, black}, {384, 10, 1, 0x7FFFFFF8u, black}}),
         "longer than", 1},
        {"a good compressed page, then a zero one",
         RawRaster(CUPS_RASTER_SYNCv2,
                   {{384, 10, 1, 48, std::string("\x09\x2F\xFF", 3)}, {384, 0, 1, 48, {}}}),
         "out of range", 1},
    };
    QTemporaryDir tmp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FilterRun run = RunFilter(tmp.path(), c.raster);
        // A positive exit code, neither success nor a crash.
        EXPECT_GT(run.exitCode, 0);
        EXPECT_NE(run.err.find(std::string("ERROR: ")), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.why), std::string::npos) << run.err;
        // Only rows of the stream are ever printed: the good pages, black from edge to edge.
        const auto pages = rastertonubi::DecodeEscPos(run.out);
        EXPECT_EQ(pages.size(), c.printedPages);
        for (const Bitmap& page : pages) {
            EXPECT_EQ(page.rows.size(), 10u);
            for (const auto& row : page.rows)
                EXPECT_EQ(row, std::vector<uint8_t>(48, 0xFF));
        }
    }
}

// The page is 20 rows, all black, 384 dots wide.
TEST(RasterToNubiTest, FilterProgramFollowsTheCupsCallingConvention) {
    QTemporaryDir tmp;
    const QString ppd = tmp.filePath(QStringLiteral("p.ppd"));
    testsupport::WriteText(ppd, QStringLiteral("*PPD-Adobe: \"4.3\"\n*cupsModelNumber: 384\n"));
    const QString ras = WriteRaster(tmp.filePath(QStringLiteral("f.ras")),
                                    {{384, 20, 1, CUPS_CSPACE_K, [](int, int) { return 255; }}});
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PPD"), ppd);
    p.setProcessEnvironment(env);
    // The arguments are job id, user, title, copies, an empty options string and the raster file;
    // the PPD comes from the environment.
    p.start(testsupport::BinPath(QStringLiteral("rastertonubi")),
            {QStringLiteral("1"), QStringLiteral("user"), QStringLiteral("title"), QStringLiteral("1"),
             QString(), ras});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 0);
    const auto decoded = rastertonubi::DecodeEscPos(p.readAllStandardOutput().toStdString());
    ASSERT_EQ(decoded.size(), 1u);
    // 384 dots / 8 = 48 bytes per row.
    EXPECT_EQ(decoded[0].bytesPerRow, 48);

    // Not raster: an error line for CUPS and a failure exit.
    testsupport::WriteText(tmp.filePath(QStringLiteral("bad")), QStringLiteral("%PDF-1.4"));
    // The same QProcess is restarted, and it keeps the $PPD environment.
    p.start(testsupport::BinPath(QStringLiteral("rastertonubi")),
            {QStringLiteral("1"), QStringLiteral("u"), QStringLiteral("t"), QStringLiteral("1"), QString(),
             tmp.filePath(QStringLiteral("bad"))});
    ASSERT_TRUE(p.waitForFinished(10000));
    // A file without a raster sync word must fail with a non-zero exit code and an ERROR: line on
    // standard error.
    EXPECT_NE(p.exitCode(), 0);
    EXPECT_TRUE(p.readAllStandardError().contains("ERROR:"));
}

} // namespace
