// The hidden gestures of the main window that open the maintenance windows.
#include "ui/MaintenanceActions.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "base/Config.h"
#include "support/TestSupport.h"
#include "ui/AboutPage.h"
#include "ui/ExceptionHandler.h"
#include "ui/frmAdminConfig.h"
#include "ui/frmFuncTest.h"
#include "ui/frmMQTTTest.h"
#include "ui/frmMain2.h"
#include "ui/frmPassword.h"

namespace {

using namespace std::chrono_literals;

// Control and Shift held together; the logo and version gestures need this pair, while the product
// label reacts to Control alone or Shift alone.
const Qt::KeyboardModifiers kBoth = Qt::ControlModifier | Qt::ShiftModifier;

// Each test gets a fresh main window wired to its own password, function test, MQTT test and
// administration windows, with a clock the test can move.
class MaintenanceActions : public ::testing::Test {
protected:
    void SetUp() override {
        // Answer always types this account, so only the password text decides whether a login
        // succeeds.
        SaveSetting(Keys::AdminAccount, QStringLiteral("维护"));
        SaveSetting(Keys::AdminPassword, QStringLiteral("4711"));
        links.MaxCloudPrinter = 1;
        main = std::make_unique<TFormMain2>(links, QStringList{});
        // The password window reads time through this hook, so moving `now` ages the last login
        // without any real wait.
        password.Now = [this] { return now; };
        // A login a day old lies outside the no-password period, so the first successful gesture
        // asks for the password.
        password.login_time = now - 24h;
        main->SetMaintenanceWindows(&password, &funcTest, &mqttTest, &admin);
        main->show();
        main->SetActivePage(2);
    }
    void TearDown() override {
        // The function and MQTT test windows are shown non-modally and stay open unless hidden
        // here.
        funcTest.hide();
        mqttTest.hide();
        main.reset();
    }
    // The password window's answer, once it is asked.
    void Answer(const QString& text) {
        // A zero-delay timer runs only once an event loop turns, which here is the password
        // window's modal loop started by the gesture; `asked` counts each time it is shown.
        QTimer::singleShot(0, &password, [this, text] {
            ++asked;
            password.AccountBox()->setEditText(QStringLiteral("维护"));
            password.PasswordEdit()->setText(text);
            password.OkButton()->click();
        });
    }
    // Each pass sends one double-click with the given modifiers; the gestures react only after
    // several in a row.
    static void DoubleClick(QWidget* w, Qt::KeyboardModifiers mods, int times = 1) {
        for (int i = 0; i < times; ++i)
            QTest::mouseDClick(w, Qt::LeftButton, mods);
    }

    testsupport::TempFolders folders;
    Timing::Clock::time_point now = Timing::Clock::now();
    TMainWindowLinks links;
    TForm_Password password;
    TFormFuncTest funcTest{TMainWindowLinks{}};
    TFormMQTTTest mqttTest;
    TFormAdminConfig admin;
    std::unique_ptr<TFormMain2> main;
    int asked = 0;
};

// Five Control+Shift double-clicks do nothing, Control-only ones between them neither count nor
// reset the count, and the sixth asks for the password; after that each further one asks again.
TEST_F(MaintenanceActions, LogoOpensTheFunctionTestFromTheSixthBehindThePassword) {
    QWidget* logo = main->LogoLabel();
    DoubleClick(logo, kBoth, 5);
    DoubleClick(logo, Qt::ControlModifier, 3); // other gestures do not count
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(funcTest.isVisible());

    Answer(QStringLiteral("0000"));
    DoubleClick(logo, kBoth);
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(funcTest.isVisible()) << "a wrong password keeps it closed";

    Answer(QStringLiteral("4711"));
    DoubleClick(logo, kBoth);
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(funcTest.isVisible());
    EXPECT_FALSE(funcTest.isModal());

    funcTest.hide();
    // Ten scaled minutes after a good login stays inside the 30 minutes the assertion names, so
    // the window opens without asking.
    now += Timing::Scaled(10min);
    DoubleClick(logo, kBoth);
    EXPECT_EQ(asked, 2) << "within 30 minutes no password is asked";
    EXPECT_TRUE(funcTest.isVisible());
}

// The sixth Control double-click opens the MQTT test with no password, while a Shift double-click
// raises an exception that the unhandled-exception box reports.
TEST_F(MaintenanceActions, ProductNameOpensTheMqttTestOrRaisesTheTestException) {
    QWidget* product = main->AboutPage()->ProductLabel();
    DoubleClick(product, Qt::ControlModifier, 5);
    EXPECT_FALSE(mqttTest.isVisible());
    DoubleClick(product, Qt::ControlModifier);
    EXPECT_TRUE(mqttTest.isVisible()) << "no password for this one";
    EXPECT_EQ(asked, 0);

    QStringList shown;
    // The box is replaced by a recorder, and the report may come later, hence the wait.
    UnhandledException::ShowBox = [&](const QString& message) { shown << message; };
    DoubleClick(product, Qt::ShiftModifier);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !shown.isEmpty(); }));
    EXPECT_EQ(shown, QStringList{QStringLiteral("Exception test")});
}

// The administration window runs modally, so the last DoubleClick blocks inside its loop until the
// poll timer rejects it.
TEST_F(MaintenanceActions, VersionOpensTheAdministrationModallyBehindThePassword) {
    QWidget* version = main->AboutPage()->VersionLabel();
    DoubleClick(version, kBoth, 5);
    EXPECT_EQ(asked, 0);
    bool wasModal = false;
    Answer(QStringLiteral("4711"));
    // Closes the administration window once it is up.
    QTimer poll;
    poll.setInterval(1);
    // This fires inside the nested modal loop; reject ends it so DoubleClick can return.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (admin.isVisible()) {
            wasModal = admin.isModal();
            admin.reject();
        }
    });
    poll.start();
    DoubleClick(version, kBoth);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(wasModal);
}

} // namespace
