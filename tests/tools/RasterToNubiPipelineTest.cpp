// Receipt PDFs through CUPS' own rendering (cupsfilter with each receipt PPD, no cupsd needed)
// and then rastertonubi, with default options as lp prints them: a page as wide as the paper
// (or narrower) prints at its own size, a wider one is scaled down to the printable width, and
// every receipt starts at the top of the paper and is cut right after its last row, with
// nothing cropped.
#include <cmath>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cups/raster.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "RasterToEscPos.h"
#include "support/PdfPage.h"
#include "support/TestSupport.h"

using rastertonubi::Bitmap;

namespace {

constexpr double kPtPerMm = 72 / 25.4;
constexpr double kDotsPerMm = 203 / 25.4;

struct Model {
    const char* name;
    QString ppd;
    double paperMm;
    int dots;
};

const Model kModels[] = {
    {"VP-58", QStringLiteral(NUBI_TEST_SOURCE_DIR "/../Driver/packages/vp58/vp58/Win8_x64/vp58.ppd"), 58,
     384},
    {"VP-80", QStringLiteral(NUBI_TEST_SOURCE_DIR "/../Driver/packages/vp80/vp80/Win8_x64/vp80.ppd"), 80,
     576},
};

QByteArray RunProgram(const QString& program, const QStringList& args, const QProcessEnvironment& env = {}) {
    QProcess p;
    if (!env.isEmpty())
        p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(120000) || p.exitCode() != 0)
        return {};
    return p.readAllStandardOutput();
}

class RasterToNubiPipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Cupsfilter = QStandardPaths::findExecutable(
            QStringLiteral("cupsfilter"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
        if (m_Cupsfilter.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("gs")).isEmpty())
            GTEST_SKIP() << "cupsfilter or gs missing (scripts/install-deps.sh installs them)";
    }

    // The CUPS raster of a PDF rendered for a PPD with the job's options.
    QString Render(const QString& ppd, const QByteArray& pdf, const QStringList& options = {}) {
        const QString pdfFile = m_Tmp.filePath(QStringLiteral("page.pdf"));
        QFile in(pdfFile);
        EXPECT_TRUE(in.open(QIODevice::WriteOnly | QIODevice::Truncate));
        in.write(pdf);
        in.close();
        QStringList args{QStringLiteral("-p"), ppd};
        for (const QString& o : options)
            args << QStringLiteral("-o") << o;
        args << QStringLiteral("-m") << QStringLiteral("application/vnd.cups-raster") << pdfFile;
        const QByteArray raster = RunProgram(m_Cupsfilter, args);
        EXPECT_FALSE(raster.isEmpty());
        const QString rasterFile = m_Tmp.filePath(QStringLiteral("page.ras"));
        QFile out(rasterFile);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(raster);
        return rasterFile;
    }

    // What the printer receives for a PDF, as CUPS runs the filter after the rendering.
    std::string Print(const QString& ppd, const QByteArray& pdf, const QStringList& options = {}) {
        const QString raster = Render(ppd, pdf, options);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PPD"), ppd);
        return RunProgram(testsupport::BinPath(QStringLiteral("rastertonubi")),
                          {QStringLiteral("1"), QStringLiteral("u"), QStringLiteral("t"), QStringLiteral("1"),
                           options.join(QLatin1Char(' ')), raster},
                          env)
            .toStdString();
    }

    QString m_Cupsfilter;
    QTemporaryDir m_Tmp;
};

struct Extent {
    int min = 1 << 30, max = -1;
    void Add(int v) {
        min = std::min(min, v);
        max = std::max(max, v);
    }
};

bool Black(const Bitmap& b, int x, int y) {
    return (b.rows[size_t(y)][size_t(x) / 8] >> (7 - x % 8)) & 1;
}

// A receipt W x H mm: bars 2 mm high, 6 mm in from the sides, 3 mm from the top and the bottom,
// and a 20 x 10 mm box in the middle 15 mm from the top.
QByteArray Receipt(double w, double h) {
    const double k = kPtPerMm;
    return testsupport::PdfPage(w * k, h * k,
                                {QRectF(6 * k, (h - 5) * k, (w - 12) * k, 2 * k),
                                 QRectF((w / 2 - 10) * k, (h - 25) * k, 20 * k, 10 * k),
                                 QRectF(6 * k, 3 * k, (w - 12) * k, 2 * k)});
}

TEST_F(RasterToNubiPipelineTest, ReceiptsPrintAtTheirSizeFromTheTopOfThePaper) {
    const struct {
        double w, h;
    } pages[] = {{48, 60}, {48, 400}, {58, 60}, {58, 400}, {80, 100}, {80, 400}, {210, 297}};
    for (const Model& model : kModels) {
        for (const auto& page : pages) {
            SCOPED_TRACE(testing::Message() << model.name << ", page " << page.w << " x " << page.h << " mm");
            const std::string esc = Print(model.ppd, Receipt(page.w, page.h));
            const auto printed = rastertonubi::DecodeEscPos(esc);
            ASSERT_EQ(printed.size(), 1u);
            const Bitmap& b = printed[0];
            ASSERT_EQ(b.width, model.dots);
            // The paper is cut right after the last row, once.
            EXPECT_EQ(esc.substr(esc.size() - 4), std::string("\x1DVB\x00", 4));
            EXPECT_EQ(esc.find("\x1DV"), esc.size() - 4);

            // Its own size up to the paper's width, else scaled down to the printable width.
            const double printableMm = model.dots / kDotsPerMm;
            const double s = page.w <= model.paperMm + 0.01 ? 1.0 : printableMm / page.w;
            const double centre = model.dots / 2.0;
            auto near = [](double want) { return 2 + want * 0.01; };
            Extent x, y;
            for (int row = 0; row < int(b.rows.size()); ++row)
                for (int dot = 0; dot < b.width; ++dot)
                    if (Black(b, dot, row)) {
                        x.Add(dot);
                        y.Add(row);
                    }
            // Starts at the top: the first row sent holds the top bar; the last the bottom one.
            EXPECT_EQ(y.min, 0);
            EXPECT_EQ(y.max, int(b.rows.size()) - 1);
            const double height = (page.h - 6) * s * kDotsPerMm;
            EXPECT_NEAR(b.rows.size(), height, near(height));
            // Nothing cropped: both bar ends are there, where the page puts them.
            const double half = (page.w / 2 - 6) * s * kDotsPerMm;
            EXPECT_NEAR(x.min, centre - half, near(half));
            EXPECT_NEAR(x.max, centre + half, near(half));
            // The box at its size and place.
            const int boxRow = int(std::lround(17 * s * kDotsPerMm));
            Extent box;
            for (int dot = 0; dot < b.width; ++dot)
                if (Black(b, dot, boxRow))
                    box.Add(dot);
            const double boxWidth = 20 * s * kDotsPerMm;
            EXPECT_NEAR(box.max - box.min + 1, boxWidth, near(boxWidth));
            EXPECT_NEAR((box.min + box.max + 1) / 2.0, centre, 2);
        }
    }
}

TEST_F(RasterToNubiPipelineTest, CustomSizesAndTheCutOptionsReachThePrinter) {
    // -o media=Custom.58x60mm renders the page 60 mm long.
    const Model& vp58 = kModels[0];
    const QString raster = Render(vp58.ppd, Receipt(58, 60), {QStringLiteral("media=Custom.58x60mm")});
    const int fd = ::open(raster.toLocal8Bit().constData(), O_RDONLY);
    cups_raster_t* ras = cupsRasterOpen(fd, CUPS_RASTER_READ);
    ASSERT_NE(ras, nullptr);
    cups_page_header2_t header;
    ASSERT_TRUE(cupsRasterReadHeader2(ras, &header));
    EXPECT_EQ(header.cupsWidth, 384u);
    EXPECT_NEAR(header.cupsHeight, 60 * kDotsPerMm, 1);
    cupsRasterClose(ras);
    ::close(fd);

    // No cut, 10 mm fed at the end of the job instead.
    const std::string esc = Print(kModels[1].ppd, Receipt(80, 60),
                                  {QStringLiteral("CutMedia=None"), QStringLiteral("FeedBeforeCut=10mm")});
    EXPECT_EQ(esc.find("\x1DV"), std::string::npos);
    EXPECT_EQ(esc.substr(esc.size() - 3), std::string("\x1BJ\x50", 3));
}

} // namespace
