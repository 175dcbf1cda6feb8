/*
 * Checks the application's handling of exceptions that escape event delivery. A NubiError thrown
 * from an event is logged as FATAL with the call stack of the dispatch that caught it, and shown
 * through the replaceable ShowBox hook. Events after it are still delivered. CallStack output is
 * expected as one demangled frame per CRLF-separated line, starting with the caller. A last check
 * expects Qt's own message-box buttons in Chinese.
 */
#include "ui/ExceptionHandler.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include "base/Lib_Log.h"
#include "base/NubiError.h"
#include "support/TestSupport.h"

// Outside any anonymous namespace so that its name is in the stack.
QString NubiStackProbe() {
    return UnhandledException::CallStack();
}

namespace {

// User events throw; User + 1 events are only counted, to prove that delivery goes on.
class Thrower : public QObject {
public:
    int handled = 0;
    bool event(QEvent* e) override {
        if (e->type() == QEvent::User)
            throw NubiError(QStringLiteral("打印机列表下标越界"));
        if (e->type() == QEvent::User + 1) {
            ++handled;
            return true;
        }
        return QObject::event(e);
    }
};

TEST(UnhandledExceptions, AreLoggedWithTheStackShownAndTheLoopGoesOn) {
    testsupport::TempFolders folders;
    Logging::Configure(folders.DataDir());
    QStringList shown;
    // A recorder replaces the box so that nothing modal blocks the test.
    UnhandledException::ShowBox = [&](const QString& message) { shown << message; };

    Thrower t;
    // Both events are queued before a single processEvents call, so the second arrives only if
    // dispatch survives the throw.
    QCoreApplication::postEvent(&t, new QEvent(QEvent::User));
    QCoreApplication::postEvent(&t, new QEvent(QEvent::Type(QEvent::User + 1)));
    QCoreApplication::processEvents();
    EXPECT_EQ(t.handled, 1) << "the next event is still delivered";
    EXPECT_EQ(shown, QStringList{QStringLiteral("打印机列表下标越界")});

    Logging::Shutdown();
    const QString log = testsupport::ReadText(folders.DataDir() + QStringLiteral("/Nubiscope.log"));
    EXPECT_TRUE(log.contains(QStringLiteral("[FATAL] 软件发生异常：打印机列表下标越界\r\n")))
        << log.toStdString();
    // The stack of the catch in the application object: the event dispatch that delivered it.
    EXPECT_TRUE(log.contains(QStringLiteral("QCoreApplication::notifyInternal2(QObject*, QEvent*)")))
        << log.toStdString();
}

TEST(UnhandledExceptions, CallStackHasOneDemangledFrameALine) {
    const QStringList frames = NubiStackProbe().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    ASSERT_GE(frames.size(), 2);
    EXPECT_TRUE(frames[0].startsWith(QStringLiteral("NubiStackProbe()"))) << frames[0].toStdString();
    // "_Z" starts an Itanium-mangled name; no frame may still carry one.
    for (const QString& f : frames)
        EXPECT_FALSE(f.startsWith(QStringLiteral("_Z"))) << f.toStdString();
}

} // namespace

TEST(Application, ShowsQtOwnButtonsInChinese) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("提示"), QStringLiteral("退出？"),
                    QMessageBox::Ok | QMessageBox::Cancel | QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(box.button(QMessageBox::Ok)->text(), QStringLiteral("确定"));
    EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), QStringLiteral("取消"));
    EXPECT_EQ(box.button(QMessageBox::Yes)->text().remove(QLatin1Char('&')), QStringLiteral("是(Y)"));
}
