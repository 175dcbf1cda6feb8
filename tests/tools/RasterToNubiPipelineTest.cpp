// A PDF through CUPS' own rendering (cupsfilter with the VP-80 PPD, no cupsd needed) and then
// rastertonubi: the decoded ESC/POS bitmap holds the page's black box where the page has it.
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "RasterToEscPos.h"
#include "support/TestSupport.h"

namespace {

QByteArray RunProgram(const QString& program, const QStringList& args, const QProcessEnvironment& env = {}) {
    QProcess p;
    if (!env.isEmpty())
        p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(120000) || p.exitCode() != 0)
        return {};
    return p.readAllStandardOutput();
}

TEST(RasterToNubiPipelineTest, RenderedPdfArrivesAsRasterWithTheBoxInPlace) {
    const QString cupsfilter = QStandardPaths::findExecutable(
        QStringLiteral("cupsfilter"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
    const QString gs = QStandardPaths::findExecutable(QStringLiteral("gs"));
    if (cupsfilter.isEmpty() || gs.isEmpty())
        GTEST_SKIP() << "cupsfilter or gs missing (scripts/install-deps.sh installs them)";
    QTemporaryDir tmp;
    // A 72 x 72 pt black box at (36, 400) pt on a page as wide as the 576 dots.
    testsupport::WriteText(tmp.filePath(QStringLiteral("box.ps")),
                           QStringLiteral("%!PS\n<< /PageSize [204 567] >> setpagedevice\n"
                                          "0 setgray 36 400 72 72 rectfill\nshowpage\n"));
    RunProgram(gs, {QStringLiteral("-q"), QStringLiteral("-sDEVICE=pdfwrite"), QStringLiteral("-o"),
                    tmp.filePath(QStringLiteral("box.pdf")), tmp.filePath(QStringLiteral("box.ps"))});
    const QString ppd =
        QStringLiteral(NUBI_TEST_SOURCE_DIR "/../Driver/packages/vp80/vp80/Win8_x64/vp80.ppd");
    const QByteArray raster = RunProgram(cupsfilter, {QStringLiteral("-p"), ppd, QStringLiteral("-m"),
                                                      QStringLiteral("application/vnd.cups-raster"),
                                                      tmp.filePath(QStringLiteral("box.pdf"))});
    ASSERT_FALSE(raster.isEmpty());
    QFile f(tmp.filePath(QStringLiteral("box.ras")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(raster);
    f.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PPD"), ppd);
    const QByteArray esc = RunProgram(testsupport::BinPath(QStringLiteral("rastertonubi")),
                                      {QStringLiteral("1"), QStringLiteral("u"), QStringLiteral("t"),
                                       QStringLiteral("1"), QString(), f.fileName()},
                                      env);
    const auto pages = rastertonubi::DecodeEscPos(esc.toStdString());
    ASSERT_EQ(pages.size(), 1u);
    const auto& b = pages[0];
    EXPECT_EQ(b.bytesPerRow, 72);
    int black = 0, minX = 1 << 20, maxX = -1, minY = 1 << 20, maxY = -1;
    for (int y = 0; y < int(b.rows.size()); ++y)
        for (int x = 0; x < b.width; ++x)
            if ((b.rows[size_t(y)][size_t(x) / 8] >> (7 - x % 8)) & 1) {
                ++black;
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
                minY = std::min(minY, y);
                maxY = std::max(maxY, y);
            }
    // 72 pt at 203 dpi is 203 dots; the box starts 36 pt (101.5 dots) from the left and
    // 95 pt (268 dots) from the top. One dot of rounding either way.
    EXPECT_NEAR(black, 203 * 203, 203 * 4);
    EXPECT_NEAR(minX, 101, 1);
    EXPECT_NEAR(minY, 268, 1);
    EXPECT_NEAR(maxX - minX + 1, 203, 2);
    EXPECT_NEAR(maxY - minY + 1, 203, 2);
}

} // namespace
