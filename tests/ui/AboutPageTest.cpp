// The About page of the main window: versions, the check for a newer version against the
// simulated service, the agreements, and the accessibility of its controls.
#include "ui/AboutPage.h"

#include <atomic>

#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

#include <gtest/gtest.h>

#include "base/Lib_Log.h"
#include "support/NubisimProcess.h"
#include "support/TestSupport.h"
#include "ui/AccessibleTree.h"
#include "ui/frmMain2.h"
#include "ui/frmMessageBoxL.h"
#include "ui/frmSmallForms.h"
#include "ui/frmTransparentBG.h"

namespace {

using json = nlohmann::json;
using testsupport::WaitUntil;

// The fixture builds a full main window against a running simulated service and opens page 2.
// m_Scale is the first member, so it is constructed before the service and window and destroyed
// after them.
class AboutPageTest : public ::testing::Test {
protected:
    testsupport::TimeScaleFloor m_Scale; // the service calls answer within their time-outs
    void SetUp() override {
        Logging::Configure(m_Folders.DataDir());
        QString error;
        ASSERT_TRUE(m_Service.Start({}, &error)) << error.toStdString();
        m_Service.ConfigureClient();
        m_Links.MaxCloudPrinter = 1;
        m_Links.ProgramVersion = QStringLiteral("2.1.0.3");
        m_Links.ServerAddress = m_Service.BaseUrl();
        // The start-up step asks unforced; the manual check asks forced.
        m_Links.UpdateAddress = [this](bool force) {
            if (force)
                ++m_UpdateQueries;
            return QString();
        };
        // The window receives pointers to the overlay, box and agreement members. These are
        // declared before m_Window, and TearDown resets the window before any of them go.
        m_Window = std::make_unique<TFormMain2>(m_Links, QStringList{});
        m_Window->SetDialogs(&m_Overlay, &m_Box);
        m_Window->SetAgreementWindow(&m_Agreement);
        m_Window->show();
        m_Window->SetActivePage(2);
        m_Page = m_Window->AboutPage();
    }
    void TearDown() override {
        m_Window.reset();
        Logging::Shutdown();
    }
    // Scripts a single successful GetUpgradeInfo answer offering `version`, with times set to 1.
    void OfferVersion(const char* version) {
        const json data = {{"DownUrl", ""}, {"Version", version}, {"Memo", ""}, {"is_force", 0}};
        const json body = {{"return_code", 0}, {"return_msg", ""}, {"return_data", data}};
        ASSERT_TRUE(m_Service.Script({{"path", "GetUpgradeInfo"}, {"body", body.dump()}, {"times", 1}}));
    }

    testsupport::TempFolders m_Folders;
    testsupport::NubisimProcess m_Service;
    TMainWindowLinks m_Links;
    std::atomic<int> m_UpdateQueries{0};
    TFormTransparentBG m_Overlay;
    TFormMessageBoxL m_Box;
    TFormAgreement m_Agreement;
    std::unique_ptr<TFormMain2> m_Window;
    TAboutPage* m_Page = nullptr;
};

TEST_F(AboutPageTest, ShowsTheInstalledVersionAndTheProductName) {
    EXPECT_EQ(m_Window->Pages()->currentWidget(), m_Page);
    // Before any check, both labels show the installed version with a leading space.
    EXPECT_EQ(m_Page->VersionLabel()->text(), QStringLiteral(" v2.1.0.3"));
    EXPECT_EQ(m_Page->OnlineVersionLabel()->text(), QStringLiteral(" v2.1.0.3"));
    EXPECT_EQ(m_Page->ProductLabel()->text(), QString::fromUtf8(TFormMain2::kTitle));
    // Stable names for the maintenance actions bound to the left column.
    EXPECT_EQ(m_Window->findChild<QLabel*>(QStringLiteral("logoLabel")), m_Window->LogoLabel());
    EXPECT_EQ(m_Window->findChild<QLabel*>(QStringLiteral("productNameLabel")), m_Window->ProductNameLabel());
    EXPECT_EQ(m_Window->findChild<QLabel*>(QStringLiteral("versionLabel")), m_Window->VersionLabel());
    EXPECT_FALSE(m_Window->LogoLabel()->accessibleName().isEmpty());
}

// "检查": the newest version from the service for version "0", then the upgrade window's manual
// query (forced); a failed query keeps the last version shown.
TEST_F(AboutPageTest, CheckShowsTheOnlineVersionThenAsksForTheUpgrade) {
    OfferVersion("9.8.7");
    QTest::mouseClick(m_Page->CheckButton(), Qt::LeftButton);
    // The button is disabled at once on click and enabled again when the check ends.
    EXPECT_FALSE(m_Page->CheckButton()->isEnabled()); // no second query while one runs
    // The check is complete once the upgrade window's forced query has been counted.
    ASSERT_TRUE(WaitUntil([&] { return m_UpdateQueries == 1; }));
    EXPECT_EQ(m_Page->OnlineVersionLabel()->text(), QStringLiteral("v9.8.7"));
    EXPECT_TRUE(m_Page->CheckButton()->isEnabled());
    const auto queries = m_Service.RequestsTo(QStringLiteral("GetUpgradeInfo"));
    ASSERT_EQ(queries.size(), 1u);
    const std::string query = queries[0].value("query", "");
    // The check asks the service about version "0" with ver_type 0, not about the installed
    // version.
    EXPECT_NE(query.find("version=0&ver_type=0"), std::string::npos) << query;

    // Second round: the service answers 500 once, the check is started with Return on the focused
    // button, and the online label keeps 9.8.7.
    ASSERT_TRUE(
        m_Service.Script({{"path", "GetUpgradeInfo"}, {"status", 500}, {"body", "down"}, {"times", 1}}));
    m_Page->CheckButton()->setFocus();
    QTest::keyClick(m_Page->CheckButton(), Qt::Key_Return);
    ASSERT_TRUE(WaitUntil([&] { return m_UpdateQueries == 2; }));
    EXPECT_EQ(m_Page->OnlineVersionLabel()->text(), QStringLiteral("v9.8.7"));
}

// Ctrl + double click on a version label refreshes both labels without offering an upgrade.
TEST_F(AboutPageTest, CtrlDoubleClickOnAVersionLabelRefreshesTheVersions) {
    OfferVersion("3.0.0");
    // Ctrl plus double click refreshes the online version, but no forced upgrade query follows.
    QTest::mouseDClick(m_Page->VersionLabel(), Qt::LeftButton, Qt::ControlModifier);
    ASSERT_TRUE(WaitUntil([&] { return m_Page->OnlineVersionLabel()->text() == QStringLiteral("v3.0.0"); }));
    ASSERT_TRUE(WaitUntil([&] { return !m_Page->Busy(); }));
    EXPECT_EQ(m_UpdateQueries, 0);
    // Without Ctrl nothing starts, so the service still holds only the one request from the Ctrl
    // double click.
    QTest::mouseDClick(m_Page->OnlineVersionLabel(), Qt::LeftButton); // without Ctrl: nothing
    QCoreApplication::processEvents();
    EXPECT_FALSE(m_Page->Busy());
    EXPECT_EQ(m_Service.RequestsTo(QStringLiteral("GetUpgradeInfo")).size(), 1u);
}

TEST_F(AboutPageTest, AgreementLinksOpenTheAgreementOverTheMainWindow) {
    // The click returns only after the agreement closes, so a 10 ms poll timer does the checking
    // while the agreement is open. It records the title and the overlay's geometry, then closes
    // the agreement with reject().
    for (int id : {0, 1}) {
        QString title;
        QRect covered;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (!m_Agreement.isVisible())
                return;
            poll.stop();
            title = m_Agreement.TitleLabel()->text();
            covered = m_Overlay.geometry();
            m_Agreement.reject();
        });
        poll.start(10);
        QTest::mouseClick(m_Page->AgreementLink(id), Qt::LeftButton);
        EXPECT_EQ(title, id == 1 ? QStringLiteral("隐私协议") : QStringLiteral("许可证协议"));
        // The overlay covers exactly the main window's geometry while the agreement is open.
        EXPECT_EQ(covered, m_Window->geometry());
        EXPECT_FALSE(m_Agreement.View()->toPlainText().isEmpty());
    }
}

TEST_F(AboutPageTest, EveryControlIsNamedAndReachable) {
    EXPECT_TRUE(a11y::UnnamedActionable(m_Page).isEmpty())
        << a11y::UnnamedActionable(m_Page).join(", ").toStdString();
    EXPECT_TRUE(a11y::ClickableButNotAControl(m_Page).isEmpty())
        << a11y::ClickableButNotAControl(m_Page).join(", ").toStdString();
    // Each of the four buttons must accept Tab focus; the mask checks the TabFocus bit alone.
    for (QPushButton* b :
         {m_Page->CheckButton(), m_Page->GuideLink(), m_Page->AgreementLink(0), m_Page->AgreementLink(1)})
        EXPECT_EQ(b->focusPolicy() & Qt::TabFocus, Qt::TabFocus) << b->text().toStdString();
}

} // namespace
