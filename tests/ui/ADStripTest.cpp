// The advertisement strip: the stored set shown picture by picture, pictures that do not
// decode removed, the collapsed and expanded states, the link rule, and an update from the
// simulated service that reaches the strip.
#include "ui/ADStrip.h"

#include <set>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include <gtest/gtest.h>

#include "base/Config.h"
#include "base/Flags.h"
#include "base/Lib_Log.h"
#include "maintenance/ADInfoUpdate_T.h"
#include "support/NubisimProcess.h"
#include "support/TestSupport.h"
#include "ui/AccessibleTree.h"
#include "ui/BindPage.h"
#include "ui/frmMain2.h"

namespace {

using json = nlohmann::json;
using testsupport::ReadText;
using testsupport::WaitUntil;

// Encodes a plain 60×30 picture of one colour into memory in the given format. Tests can then
// store real picture bytes under any file name, and cutting the result short, as `.left(30)` does
// below, gives bytes that no longer decode.
QByteArray Encoded(const char* format, QColor colour) {
    QImage image(60, 30, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// One entry of a stored set. The four text fields go to the list file under the entry's section,
// and `content` is written as the picture file named by `image`.
struct Page {
    QString id, image, url, remark;
    QByteArray content;
};

// Each test gets fresh temporary folders for logging and settings. The fixture owns the strip the
// test makes, so TearDown can destroy it at a known point.
class ADStripTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Logging goes to the temporary data folder, so Log() can read back exactly what this test
        // produced.
        Logging::Configure(m_Folders.DataDir());
        Flags::SetProgramRunning(true);
    }
    void TearDown() override {
        // The strip is destroyed while the running flag is still set and logging is still open;
        // only after that are both undone.
        m_Strip.reset();
        Flags::SetProgramRunning(false);
        Logging::Shutdown();
    }
    // A stored set, as the update leaves it, made current.
    void Store(const QString& dir, const std::vector<Page>& pages) {
        // An ASSERT inside this void helper returns from Store only, not from the calling test.
        ASSERT_TRUE(QDir().mkpath(ADContent::PictureFolder(dir)));
        int n = 0;
        for (const Page& p : pages) {
            // Sections are numbered from 1 in list order: the first page goes to Section(1) and
            // the third to Section(3), because of the pre-increment.
            const QString section = ADContent::Section(++n);
            const QString list = ADContent::ListFile(dir);
            TConfig::Save(section, QStringLiteral("ID"), p.id, true, list);
            TConfig::Save(section, QStringLiteral("Image"), p.image, true, list);
            TConfig::Save(section, QStringLiteral("Url"), p.url, true, list);
            TConfig::Save(section, QStringLiteral("Remark"), p.remark, true, list);
            // The file takes the name in `image` but holds whatever bytes `content` has, so a name
            // and its real format can differ on purpose.
            QFile f(ADContent::PictureFolder(dir) + QLatin1Char('/') + p.image);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(p.content);
        }
        // image_dir is written last and names this set's folder, which makes the set just written
        // the current one.
        TConfig::Save(QStringLiteral("Config"), QStringLiteral("image_dir"), dir, true,
                      QStringLiteral("AD/Config.ini"));
    }
    // Replaces any earlier strip with a new one at a fixed width, keeping the strip's own height.
    // OpenUrl is redirected so every link the strip asks to open is recorded in m_Opened.
    TADStrip* MakeStrip() {
        m_Strip = std::make_unique<TADStrip>();
        m_Strip->resize(758, m_Strip->height());
        m_Strip->OpenUrl = [this](const QUrl& url) { m_Opened << url.toString(); };
        m_Strip->show();
        return m_Strip.get();
    }
    void Loaded() {
        // Loading finishes after _ADPanel_StartCheck returns, so each test waits here; a time-out
        // fails the test.
        ASSERT_TRUE(WaitUntil([&] { return !m_Strip->Loading(); }));
    }
    QString Log() const { return ReadText(Logging::LogFilePath(m_Folders.DataDir())); }

    testsupport::TempFolders m_Folders;
    std::unique_ptr<TADStrip> m_Strip;
    QStringList m_Opened;
};

TEST_F(ADStripTest, WithNothingStoredTheStripStaysCollapsed) {
    // Status "1" asks for the expanded state, but with nothing stored there is nothing to show.
    // The strip must stay collapsed, with the viewer hidden and the toggle named for expanding.
    SaveSetting(Keys::AdPanelStatus, QStringLiteral("1"));
    TADStrip* strip = MakeStrip();
    strip->_ADPanel_StartCheck();
    Loaded();
    EXPECT_FALSE(strip->Expanded());
    EXPECT_EQ(strip->height(), TADStrip::kCollapsedHeight);
    EXPECT_FALSE(strip->Viewer()->isVisible());
    EXPECT_EQ(strip->ToggleButton()->accessibleName(), QStringLiteral("展开广告页面"));
}

// A picture is read by its content whatever its name says; one that does not decode is removed
// from the list and the folder and never shown.
TEST_F(ADStripTest, PicturesDecodeByContentAndABrokenOneIsSkipped) {
    // 01.jpg holds PNG bytes, 02.png holds only the first 30 bytes of a PNG so it cannot decode,
    // and 03.png holds JPG bytes.
    Store(QStringLiteral("20261201_080000"),
          {{QStringLiteral("1"), QStringLiteral("01.jpg"), QStringLiteral("https://a.example/1"),
            QStringLiteral("一"), Encoded("PNG", Qt::red)},
           {QStringLiteral("2"), QStringLiteral("02.png"), QStringLiteral("https://a.example/2"),
            QStringLiteral("二"), Encoded("PNG", Qt::green).left(30)},
           {QStringLiteral("3"), QStringLiteral("03.png"), QStringLiteral("https://a.example/3"),
            QStringLiteral("三"), Encoded("JPG", Qt::blue)}});
    // Status "0" keeps the strip collapsed even though pictures load.
    SaveSetting(Keys::AdPanelStatus, QStringLiteral("0"));
    TADStrip* strip = MakeStrip();
    strip->_ADPanel_StartCheck();
    Loaded();
    const QString folder = ADContent::PictureFolder(QStringLiteral("20261201_080000"));
    // Only the first and third entries survive, in their stored order, and their Image now holds
    // the full path inside the picture folder.
    ASSERT_EQ(strip->m_adInfo.size(), 2);
    EXPECT_EQ(strip->m_adInfo[0].Image, folder + QStringLiteral("/01.jpg"));
    EXPECT_EQ(strip->m_adInfo[1].Image, folder + QStringLiteral("/03.png"));
    EXPECT_FALSE(QFile::exists(folder + QStringLiteral("/02.png")));
    EXPECT_TRUE(
        Log().contains(QStringLiteral("加载文件异常，准备删除广告图片（1 - %1/02.png）。").arg(folder)));
    // The emptied entry ends the stored list for the next update's comparison.
    EXPECT_EQ(ADContent::ReadList(QStringLiteral("20261201_080000")).size(), 1);
    // The first picture shown is the red one from the first entry, sampled at (5,5) inside the
    // 60×30 picture.
    EXPECT_EQ(strip->Viewer()->Picture().toImage().pixelColor(5, 5), QColor(Qt::red));
    EXPECT_FALSE(strip->Expanded()); // as the user left it
}

TEST_F(ADStripTest, ExpandedItSlidesThroughThePicturesAndTheToggleIsRemembered) {
    // No status is saved in this test, so the expansion checked below comes from the strip's
    // default when a set is stored.
    Store(QStringLiteral("20261201_080000"),
          {{QStringLiteral("1"), QStringLiteral("01.png"), QStringLiteral("https://a.example/1"),
            QStringLiteral("一"), Encoded("PNG", Qt::red)},
           {QStringLiteral("2"), QStringLiteral("02.png"), QStringLiteral("http://a.example/2"),
            QStringLiteral("二"), Encoded("PNG", Qt::green)}});
    TADStrip* strip = MakeStrip();
    strip->_ADPanel_StartCheck();
    Loaded();
    ASSERT_TRUE(strip->Expanded());
    EXPECT_EQ(strip->height(), TADStrip::kExpandedHeight);
    EXPECT_TRUE(strip->Viewer()->isVisible());
    EXPECT_EQ(strip->ToggleButton()->accessibleName(), QStringLiteral("收起广告页面"));
    // The slide timer (10 s, scaled) moves on to the other picture, again and again.
    std::set<int> seen;
    // Records the shown entry on every poll until both entries have been seen while the slide
    // timer is still active. This shows the strip keeps rotating instead of stopping after one
    // switch.
    ASSERT_TRUE(WaitUntil([&] {
        seen.insert(strip->ShownEntry());
        return seen.size() == 2 && strip->SlideTimerActive();
    }));

    // A click opens the link of the picture on show.
    ASSERT_TRUE(WaitUntil([&] { return !strip->TransitionRunning(); }));
    const int shown = strip->ShownEntry();
    QTest::mouseClick(strip->Viewer(), Qt::LeftButton);
    ASSERT_EQ(m_Opened.size(), 1);
    // The opened link is the shown entry's Url. The viewer's accessible name is a fixed prefix
    // followed by that entry's Remark.
    EXPECT_EQ(m_Opened[0], strip->m_adInfo[shown].Url);
    EXPECT_EQ(strip->Viewer()->accessibleName(),
              QStringLiteral("打开广告：") + strip->m_adInfo[shown].Remark);

    QTest::mouseClick(strip->ToggleButton(), Qt::LeftButton);
    EXPECT_FALSE(strip->Expanded());
    EXPECT_EQ(strip->height(), TADStrip::kCollapsedHeight);
    // Collapsing through the toggle writes "0" to AdPanelStatus at once.
    EXPECT_EQ(Setting(Keys::AdPanelStatus), QStringLiteral("0"));
    // After the click, focus stays on the toggle. The second condition covers a run where the test
    // window is not active, since focus cannot be checked there.
    EXPECT_TRUE(strip->ToggleButton()->hasFocus() || !strip->isActiveWindow());
    // The next start reads the choice back.
    strip->_ADPanel_StartCheck();
    Loaded();
    EXPECT_FALSE(strip->Expanded());
}

TEST_F(ADStripTest, OnlyWebLinksAreOpened) {
    // http and https in any letter case count as openable. Other schemes, a link without a scheme
    // and the empty string do not.
    const struct {
        const char* url;
        bool opens;
    } cases[] = {
        {"https://shop.example/item?id=1", true},
        {"HTTP://shop.example/", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://shop.example/a", false},
        {"shop.example/a", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TADStrip::OpenableUrl(QString::fromLatin1(c.url)), c.opens) << c.url;

    // The stored entry has a file link and an empty remark, so the strip must load and show it but
    // refuse to open it.
    Store(QStringLiteral("20261201_080000"), {{QStringLiteral("1"),
                                               QStringLiteral("01.png"),
                                               QStringLiteral("file:///etc/passwd"),
                                               {},
                                               Encoded("PNG", Qt::red)}});
    TADStrip* strip = MakeStrip();
    strip->_ADPanel_StartCheck();
    Loaded();
    ASSERT_TRUE(strip->Expanded());
    // Even a direct click() opens nothing, and the viewer is disabled for that entry.
    strip->Viewer()->click();
    EXPECT_TRUE(m_Opened.isEmpty());
    EXPECT_FALSE(strip->Viewer()->isEnabled());
}

TEST_F(ADStripTest, EveryControlIsNamedInBothStates) {
    Store(QStringLiteral("20261201_080000"),
          {{QStringLiteral("1"), QStringLiteral("01.png"), QStringLiteral("https://a.example/"),
            QStringLiteral("新品"), Encoded("PNG", Qt::red)}});
    TADStrip* strip = MakeStrip();
    // One strip is reused for both statuses, and each start reloads it with the status just saved.
    for (const char* status : {"0", "1"}) {
        SaveSetting(Keys::AdPanelStatus, QLatin1String(status));
        strip->_ADPanel_StartCheck();
        Loaded();
        EXPECT_EQ(strip->Expanded(), QLatin1String(status) == QLatin1String("1"));
        EXPECT_TRUE(a11y::UnnamedActionable(strip).isEmpty())
            << a11y::UnnamedActionable(strip).join(", ").toStdString();
        EXPECT_TRUE(a11y::ClickableButNotAControl(strip).isEmpty())
            << a11y::ClickableButNotAControl(strip).join(", ").toStdString();
    }
}

// In the main window: an update found by the worker is shown, and the pages make room.
TEST_F(ADStripTest, AnUpdateFromTheServiceReachesTheWindow) {
    // Held for the whole test, so the scale floor covers the worker's list query.
    const testsupport::TimeScaleFloor scale; // the list query answers within its time-out
    testsupport::NubisimProcess service;
    QString error;
    ASSERT_TRUE(service.Start({}, &error)) << error.toStdString();
    service.ConfigureClient();
    // The picture served at ad/a.png is the one the listed entry points to through
    // /files/ad/a.png.
    service.AddFile(QStringLiteral("ad/a.png"), Encoded("PNG", Qt::red));
    ASSERT_TRUE(service.SetAds(json::array({{{"id", "5"},
                                             {"remark", "新品"},
                                             {"image", "/files/ad/a.png"},
                                             {"url", "https://shop.example/"},
                                             {"modifyDate", "2026-12-01 08:00:00"}}})));
    TMainWindowLinks links;
    links.MaxCloudPrinter = 1;
    // Nothing is stored beforehand, so the strip can only expand once the window's worker has
    // fetched the list and the picture. The wait is up to 20 s, and the log is printed on failure.
    TFormMain2 window(links, {});
    window.show();
    TADStrip* strip = window.ADStrip();
    ASSERT_TRUE(WaitUntil([&] { return strip->Expanded(); }, std::chrono::seconds(20)))
        << Log().toStdString();
    EXPECT_TRUE(WaitUntil([&] { return Log().contains(QStringLiteral("广告信息有更新，正在重新显示。")); }));
    ASSERT_EQ(strip->m_adInfo.size(), 1);
    EXPECT_EQ(strip->m_adInfo[0].Remark, QStringLiteral("新品"));
    // The pages shrink to the window height minus 36 and minus the expanded strip. The strip's
    // last pixel row is kHeight - 1, because geometry().bottom() is top + height - 1.
    EXPECT_EQ(window.Pages()->height(), TFormMain2::kHeight - 36 - TADStrip::kExpandedHeight);
    EXPECT_EQ(strip->geometry().bottom(), TFormMain2::kHeight - 1);
    // The first list request must carry platformtype=6 in its query string.
    const auto requests = service.RequestsTo(QStringLiteral("/api/Shop/GetList"));
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests[0].value("query", "").find("platformtype=6"), std::string::npos);
}

// The bind page keeps every control whole and apart above the strip, expanded or collapsed.
TEST_F(ADStripTest, TheBindPageFitsAboveTheStripInBothStates) {
    Store(QStringLiteral("20261201_080000"),
          {{QStringLiteral("1"), QStringLiteral("01.png"), QStringLiteral("https://a.example/"),
            QStringLiteral("新品"), Encoded("PNG", Qt::red)}});
    // The status is saved before the window exists, so the window's first load starts expanded;
    // page 1 is then made the active page.
    SaveSetting(Keys::AdPanelStatus, QStringLiteral("1"));
    TMainWindowLinks links;
    links.MaxCloudPrinter = 1;
    TFormMain2 window(links, {});
    window.show();
    window.SetActivePage(1);
    TADStrip* strip = window.ADStrip();
    ASSERT_TRUE(WaitUntil([&] { return strip->Expanded() && !strip->Loading(); }));
    TBindPage* page = window.BindPage();
    // Builds a failure label from the class name and either the label's text or, for other
    // widgets, the accessible name.
    auto name = [](const QWidget* w) {
        const auto* label = qobject_cast<const QLabel*>(w);
        return QStringLiteral("%1 \"%2\"")
            .arg(QLatin1String(w->metaObject()->className()), label ? label->text() : w->accessibleName())
            .toStdString();
    };
    // The first pass checks the expanded state. The second clicks the toggle once to collapse, so
    // the order of the two values matters.
    for (const bool expanded : {true, false}) {
        SCOPED_TRACE(expanded ? "expanded" : "collapsed");
        if (!expanded)
            strip->ToggleButton()->click();
        ASSERT_EQ(strip->Expanded(), expanded);
        // The page's bottom edge, mapped into window coordinates, must lie at or above the strip's
        // top.
        EXPECT_LE(page->mapTo(&window, QPoint(0, page->height())).y(), strip->y());
        std::vector<const QWidget*> placed;
        // Each direct child that is shown (and the busy bar even when hidden) must lie wholly
        // inside the page and must not overlap any child checked before it, so every pair is
        // compared once.
        for (const QWidget* child : page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            // The busy bar keeps its place while hidden.
            if (!child->isVisibleTo(page) && child != page->BusyBar())
                continue;
            EXPECT_TRUE(page->rect().contains(child->geometry())) << name(child);
            for (const QWidget* other : placed)
                EXPECT_FALSE(child->geometry().intersects(other->geometry()))
                    << name(child) << " / " << name(other);
            placed.push_back(child);
        }
        // At least 12 children must have been checked, so a layout that hides most controls still
        // fails.
        EXPECT_GE(placed.size(), 12u);
        // The hint label must be at least as wide as its text needs.
        EXPECT_LE(page->HintLabel()->sizeHint().width(), page->HintLabel()->width());
    }
}

} // namespace
