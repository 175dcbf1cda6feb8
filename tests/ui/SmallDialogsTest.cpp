/*
 * Exercises the small dialogs: the TFormMessageBoxL kinds and results, the TFormTransparentBG
 * overlay that shows another window over a parent, the older TFormMessageBox, the image-button
 * press effect, the TFormBase2 frame and rounded controls, and the agreement window's texts. Modal
 * dialogs are driven by Soon or by polling timers, which fire only once exec has started its loop,
 * so each scheduled click reaches the open dialog and ends exec.
 */
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

#include <gtest/gtest.h>

#include "base/NubiError.h"
#include "base/Timing.h"
#include "support/TestSupport.h"
#include "ui/FormHelpers.h"
#include "ui/frmMessageBoxL.h"
#include "ui/frmSmallForms.h"
#include "ui/frmTransparentBG.h"

using namespace std::chrono_literals;

namespace {

// Runs `fn` once the next modal loop has started.
void Soon(std::function<void()> fn) {
    // The zero-delay timer on qApp runs when the next event loop turns, which in these tests is
    // exec's loop.
    QTimer::singleShot(0, qApp, std::move(fn));
}

// One row per kind: which buttons show and the x of each shown one.
struct KindCase {
    int kind;
    bool ok, cancel;
    int okX, cancelX;
};

TEST(MessageBoxL, KindsPlaceTheirButtons) {
    // Kind 0 shows OK alone at x 150, kind 1 shows OK at 222 and Cancel at 70, and -1, the wait
    // notice, shows neither.
    for (const KindCase& c : {KindCase{0, true, false, 150, 0}, KindCase{1, true, true, 222, 70},
                              KindCase{-1, false, false, 0, 0}}) {
        SCOPED_TRACE(c.kind);
        TFormMessageBoxL box;
        box.m_Flag = c.kind;
        box.m_Title = QStringLiteral("提示");
        box.m_Context = QStringLiteral("内容");
        box.Prepare();
        EXPECT_EQ(box.size(), QSize(440, 250));
        EXPECT_EQ(box.TitleLabel()->text(), QStringLiteral("提示"));
        EXPECT_EQ(box.TextLabel()->text(), QStringLiteral("内容"));
        EXPECT_EQ(box.OkButton()->isVisibleTo(&box), c.ok);
        EXPECT_EQ(box.CancelButton()->isVisibleTo(&box), c.cancel);
        if (c.ok) {
            EXPECT_EQ(box.OkButton()->x(), c.okX);
        }
        if (c.cancel) {
            EXPECT_EQ(box.CancelButton()->x(), c.cancelX);
        }
        // The wait notice disables the close button and runs its timer instead.
        EXPECT_EQ(box.CloseButton()->isEnabled(), c.kind != -1);
        EXPECT_EQ(box.TimerActive(), c.kind == -1);
    }
}

// Kind 2 is not one of the kinds, so exec throws NubiError and the box never stays visible.
TEST(MessageBoxL, UndefinedKindIsAnError) {
    TFormMessageBoxL box;
    box.m_Flag = 2;
    try {
        box.exec();
        FAIL() << "no error";
    } catch (const NubiError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("请指定提示信息框的类型！"));
    }
    EXPECT_FALSE(box.isVisible());
}

TEST(MessageBoxL, ResultsOfTheButtons) {
    TFormMessageBoxL box;
    box.m_Flag = 1;
    Soon([&] { box.CloseButton()->click(); });
    // The same box is reused; each exec runs a new modal loop with its own scheduled click.
    EXPECT_EQ(box.exec(), TFormMessageBoxL::ResultCancel) << "closing a confirmation cancels";
    Soon([&] { box.OkButton()->click(); });
    EXPECT_EQ(box.exec(), TFormMessageBoxL::ResultOK);
    Soon([&] { box.CancelButton()->click(); });
    EXPECT_EQ(box.exec(), TFormMessageBoxL::ResultCancel);
}

// Every close attempt is ignored by the wait notice, which returns OK only after its interval.
TEST(MessageBoxL, WaitNoticeClosesItselfAfterItsIntervalAndNotEarlier) {
    TFormMessageBoxL box;
    box.m_Flag = -1;
    box.SetWaitTime(1500);
    bool stillOpen = false;
    Soon([&] {
        box.CloseButton()->click();
        box.reject();
        box.close();
        QTest::keyClick(&box, Qt::Key_Escape);
        stillOpen = box.isVisible();
    });
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(box.exec(), TFormMessageBoxL::ResultOK);
    EXPECT_TRUE(stillOpen);
    // One millisecond of slack below the converted interval.
    EXPECT_GE(t.elapsed(), Timing::TimerMs(1500ms) - 1);
}

TEST(Overlay, ResultIsTheShownWindowsResult) {
    QWidget main;
    main.resize(900, 600);
    main.show();
    TFormTransparentBG overlay;
    TFormMessageBoxL box;
    box.m_Flag = 1;
    overlay.m_ParentForm = &main;
    overlay.m_Form = &box;
    QTimer poll;
    // Polls every millisecond until the box is up, then stops so the checks run once.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (box.isVisible()) {
            poll.stop();
            EXPECT_EQ(overlay.geometry(), main.geometry());
            // The box is centred in the overlay: with a box 440 wide over a 900-wide overlay, x is
            // the overlay's x plus 230.
            EXPECT_EQ(box.x(), overlay.x() + (overlay.width() - box.width()) / 2);
            box.OkButton()->click();
        }
    });
    poll.start(1);
    EXPECT_EQ(overlay.exec(), TFormMessageBoxL::ResultOK);
    EXPECT_FALSE(overlay.isVisible());
    EXPECT_TRUE(overlay.m_Form.isNull()) << "closing clears the window to show";
}

TEST(Overlay, WithoutAWindowItClosesAndAFailingWindowLeavesItOpenUntilClicked) {
    TFormTransparentBG overlay;
    // With no window to show, exec returns 0 at once.
    EXPECT_EQ(overlay.exec(), 0);

    TFormMessageBoxL broken;
    broken.m_Flag = 7;
    overlay.m_Form = &broken;
    bool openAfterFailure = false;
    // Kind 7 makes the box fail; the overlay is still open at this time and closes, returning 0,
    // only on a click.
    QTimer::singleShot(Timing::TimerMs(100ms) * 5 + 50, qApp, [&] {
        openAfterFailure = overlay.isVisible();
        QTest::mouseClick(&overlay, Qt::LeftButton);
    });
    EXPECT_EQ(overlay.exec(), 0);
    EXPECT_TRUE(openAfterFailure);
}

TEST(OlderMessageBox, ResultsByModal) {
    TFormMessageBox box;
    EXPECT_EQ(box.size(), QSize(564, 284));
    EXPECT_EQ(box.windowTitle(), QStringLiteral("提示信息"));
    // Modal 5 turns the OK image into Retry, and 0 leaves it OK; the cancel image and the close
    // button both cancel.
    for (int modal : {0, 5}) {
        box.Modal = modal;
        Soon([&] { QTest::mouseClick(box.OkImage(), Qt::LeftButton); });
        EXPECT_EQ(box.exec(), modal == 5 ? TFormMessageBox::ResultRetry : TFormMessageBox::ResultOK);
    }
    Soon([&] { QTest::mouseClick(box.CancelImage(), Qt::LeftButton); });
    EXPECT_EQ(box.exec(), TFormMessageBox::ResultCancel);
    Soon([&] { box.CloseButton()->click(); });
    EXPECT_EQ(box.exec(), TFormMessageBox::ResultCancel);
}

TEST(ImageButton, SinksWhilePressedAndStaysOnePixelOffUntilTheMouseLeaves) {
    QWidget window;
    auto* image = new QLabel(&window);
    image->setGeometry(30, 40, 20, 20);
    FormHelpers::TImageButton button(image);
    // The home text packs x and y as four digits each: 30 and 40 give 00300040.
    EXPECT_EQ(FormHelpers::HomeText(image), QStringLiteral("00300040"));
    int clicks = 0;
    QObject::connect(&button, &FormHelpers::TImageButton::clicked, [&] { ++clicks; });
    QEvent enter(QEvent::Enter), leave(QEvent::Leave);
    // Entering moves the image 1 pixel right and down, pressing 1 more, releasing back to the
    // hover offset, and leaving home.
    QApplication::sendEvent(image, &enter);
    EXPECT_EQ(image->pos(), QPoint(31, 41));
    QTest::mousePress(image, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(image->pos(), QPoint(32, 42));
    QTest::mouseRelease(image, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(image->pos(), QPoint(31, 41));
    EXPECT_EQ(clicks, 1);
    QApplication::sendEvent(image, &leave);
    EXPECT_EQ(image->pos(), QPoint(30, 40));

    // Seven characters are too short to hold both coordinates, so entering moves nothing.
    image->setProperty("nubiHome", QStringLiteral("0030004"));
    QApplication::sendEvent(image, &enter);
    EXPECT_EQ(image->pos(), QPoint(30, 40)) << "a short home text turns the effect off";
}

TEST(FrameWindows, RoundedCornersAndTheCommonFrame) {
    TFormBase2 frame(nullptr, QSize(500, 300));
    frame.SetTitle(QStringLiteral("打印详情"));
    EXPECT_EQ(frame.TitleLabel()->text(), QStringLiteral("打印详情"));
    // The content sits below a 64-pixel title band: 300 - 64 = 236 high.
    EXPECT_EQ(frame.Content()->geometry(), QRect(0, 64, 500, 236));
    EXPECT_FALSE(frame.mask().contains(QPoint(0, 0))) << "corner cut";
    EXPECT_TRUE(frame.mask().contains(QPoint(250, 150)));

    QLineEdit edit;
    edit.resize(200, 30);
    // Rounding the edit gives it 5-pixel side text margins and a mask with cut corners.
    TFormBase2::RoundControl(&edit, 10, 10);
    EXPECT_EQ(edit.textMargins(), QMargins(5, 0, 5, 0));
    EXPECT_FALSE(edit.mask().contains(QPoint(0, 0)));
    EXPECT_TRUE(edit.mask().contains(QPoint(100, 15)));
}

TEST(Agreement, LicenceAndPrivacyTexts) {
    testsupport::TempFolders folders;
    TFormAgreement w;
    EXPECT_EQ(w.size(), QSize(704, 461));
    // IDs 0 and 1 pick the licence and privacy texts; the empty temporary program folder makes
    // both come from the built-in copies.
    w.m_AgreementID = 0;
    w.LoadText();
    EXPECT_EQ(w.TitleLabel()->text(), QStringLiteral("许可证协议"));
    EXPECT_TRUE(w.View()->toPlainText().contains(QStringLiteral("许可")));
    w.m_AgreementID = 1;
    w.LoadText();
    EXPECT_EQ(w.TitleLabel()->text(), QStringLiteral("隐私协议"));
    EXPECT_TRUE(w.View()->toPlainText().contains(QStringLiteral("隐私")));
    // A text in the program folder replaces the built-in one.
    QDir(folders.ProgramDir()).mkpath(QStringLiteral("Res"));
    testsupport::WriteText(folders.ProgramDir() + QStringLiteral("/Res/PrivacyPolicy.html"),
                           QStringLiteral("<p>本地隐私文本</p>"));
    // LoadText reads the folder again, so the file written just before wins.
    w.LoadText();
    EXPECT_EQ(w.View()->toPlainText(), QStringLiteral("本地隐私文本"));
}

} // namespace
