// The main window's inputs from outside: files dropped on a printer card (printed through the
// card's print queue, byte-exact at the queue's port) and copied-data texts through the
// per-user socket.
#include <thread>

#include <QCoreApplication>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QUrl>

#include <gtest/gtest.h>

#include "base/Config.h"
#include "base/Lib_Log.h"
#include "base/SingleInstance.h"
#include "drivers/Lib_Printer.h"
#include "platform/EmbeddedSpooler.h"
#include "platform/SpoolerTestSupport.h"
#include "support/TestSupport.h"
#include "ui/DropPrint.h"
#include "ui/FramePrinterInfo.h"
#include "ui/frmMain2.h"

namespace {

using testsupport::ReadText;
using testsupport::WaitUntil;

// Registry record whose cloud name is its SN. An empty instance leaves the card without a system
// print queue.
TTPrinterInfo Printer(const QString& sn, const QString& instance) {
    TTPrinterInfo p;
    p.SN = sn;
    p.CloudPrinterName = sn;
    p.DestPrintDriverInstance = instance;
    return p;
}

class ExtraInputsTest : public ::testing::Test {
protected:
    // The settings are written before the window is built and turn drop printing on. A minimal
    // driver file, a network port to the loopback sink and a printer named Cloud 1 with comment
    // SN1 give SN1's card a queue, while SN2 has none.
    void SetUp() override {
        Logging::Configure(m_Folders.DataDir());
        testsupport::WriteText(Paths::ProgramIni(),
                               QStringLiteral("[Setting]\nSpooler=embedded\nDropPrintFile=1\n"));
        SetSpooler(std::make_unique<EmbeddedSpooler>());
        const QString gpd = m_Folders.DataDir() + QStringLiteral("/x.gpd");
        testsupport::WriteText(gpd, QStringLiteral("*GPDFileVersion: \"1.0.0.0\"\n"));
        ASSERT_TRUE(Spooler().InstallDriver(QStringLiteral("Veradyne X-100"), gpd));
        ASSERT_TRUE(
            Lib_AddPrinterNetPort(QStringLiteral("Nubiport001"), QStringLiteral("127.0.0.1"), m_Sink.Port()));
        ASSERT_TRUE(Lib_AddPrinterInstance(QStringLiteral("Veradyne X-100"), QStringLiteral("Cloud 1"),
                                           QStringLiteral("Nubiport001"), QStringLiteral("SN1"), {}));
        m_Links.MaxCloudPrinter = 2;
        m_Links.Printers = [] {
            return std::vector<TTPrinterInfo>{Printer(QStringLiteral("SN1"), QStringLiteral("Cloud 1")),
                                              Printer(QStringLiteral("SN2"), QString())};
        };
        m_Window = std::make_unique<TFormMain2>(m_Links, QStringList{});
        m_Window->show();
    }
    void TearDown() override {
        m_Window.reset();
        SetSpooler(nullptr);
        Logging::Shutdown();
    }
    // Writes the bytes under the data folder and returns the path. A failed open is a test
    // failure, but the path is still returned.
    QString File(const QString& name, const QByteArray& data) {
        const QString path = m_Folders.DataDir() + QLatin1Char('/') + name;
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        return path;
    }
    // A drag over the card and the drop, as the window system delivers them; true when the
    // card took the drag.
    bool DropOn(QWidget* card, const QList<QUrl>& urls) {
        // Both events are sent synchronously, so the mime data on the stack outlives them. The
        // result needs both enter and drop accepted.
        QMimeData data;
        data.setUrls(urls);
        const QPoint at(40, 40);
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(card, &enter);
        QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(card, &drop);
        return enter.isAccepted() && drop.isAccepted();
    }
    QString Log() const { return ReadText(Logging::LogFilePath(m_Folders.DataDir())); }

    testsupport::TempFolders m_Folders;
    spoolertest::LoopbackSink m_Sink;
    TMainWindowLinks m_Links;
    std::unique_ptr<TFormMain2> m_Window;
};

TEST_F(ExtraInputsTest, DroppedFilesReachThePrintersPortUnchanged) {
    ASSERT_NE(m_Window->DropPrint(), nullptr);
    TFramePrinterInfo* card = m_Window->m_frm[0];
    ASSERT_EQ(card->m_PrinterInfo.DestPrintDriverInstance, QStringLiteral("Cloud 1"));
    EXPECT_TRUE(card->acceptDrops());
    const QByteArray first = spoolertest::Pattern(300000, 1);
    // Length 13 takes the twelve written bytes plus the literal's closing NUL. The file therefore
    // holds NUL and 0xFF bytes that must arrive unchanged.
    const QByteArray second = QByteArray("\x1b@receipt\n\x00\xff", 13);
    const QString a = File(QStringLiteral("a.prn"), first);
    // The space in the file name must survive the URL round trip.
    const QString b = File(QStringLiteral("b b.bin"), second);
    // A web address and a folder are no local files and are left out.
    EXPECT_TRUE(DropOn(card, {QUrl::fromLocalFile(a), QUrl(QStringLiteral("https://example.invalid/c.prn")),
                              QUrl::fromLocalFile(m_Folders.DataDir()), QUrl::fromLocalFile(b)}));
    // Each file arrives as its own stream, in drop order. The second wait lets the drop printer
    // finish before the streams are read.
    ASSERT_TRUE(m_Sink.WaitStreams(2));
    ASSERT_TRUE(WaitUntil([&] { return !m_Window->DropPrint()->Busy(); }));
    const auto streams = m_Sink.Streams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_TRUE(streams[0] == first);
    EXPECT_TRUE(streams[1] == second);
}

TEST_F(ExtraInputsTest, ACardWithoutPrintQueueRefusesTheDrop) {
    // After this selection the first card is SN2's, whose empty instance leaves it without a print
    // queue.
    m_Window->SelectGroup(false);
    TFramePrinterInfo* card = m_Window->m_frm[0];
    ASSERT_EQ(card->m_PrinterInfo.SN, QStringLiteral("SN2"));
    const QString a = File(QStringLiteral("a.prn"), "data");
    EXPECT_FALSE(DropOn(card, {QUrl::fromLocalFile(a)}));
    EXPECT_EQ(m_Window->DropPrint()->Drops(), 0);
    // Only web addresses: refused on a card with a queue as well.
    m_Window->SelectGroup(true);
    EXPECT_FALSE(DropOn(m_Window->m_frm[0], {QUrl(QStringLiteral("https://example.invalid/a.prn"))}));
    EXPECT_EQ(m_Window->DropPrint()->Drops(), 0);
    EXPECT_TRUE(m_Sink.Streams().empty());
}

// Without DropPrintFile in the settings there is no drop printer and cards refuse drops.
TEST(DropPrintSetting, OffByDefault) {
    testsupport::TempFolders folders;
    TMainWindowLinks links;
    links.MaxCloudPrinter = 1;
    TFormMain2 window(links, {});
    EXPECT_EQ(window.DropPrint(), nullptr);
    EXPECT_FALSE(window.m_frm[0]->acceptDrops());
}

// Copied-data texts arrive through the per-user socket; one without its closing ";" is only
// logged, a complete one is taken.
TEST_F(ExtraInputsTest, CopiedDataTextsThroughTheSocket) {
    // The per-user socket is placed under the test's own runtime folder, apart from any other
    // running instance.
    qputenv("XDG_RUNTIME_DIR", m_Folders.RuntimeDir().toLocal8Bit());
    SingleInstance instance;
    ASSERT_TRUE(instance.Acquire()) << instance.Error().toStdString();
    // The handler is set before Listen, so the first text that arrives already reaches the window.
    instance.SetHandler(QString(), [this](const QString& text) { return m_Window->CopyDataMsg(text); });
    ASSERT_TRUE(instance.Listen());
    // Send blocks until it is answered, so it runs on its own thread. Meanwhile this thread waits
    // in WaitUntil, which lets the listener here reply.
    auto send = [](const QString& text) {
        QString answer;
        std::atomic<bool> done{false};
        std::thread sender([&] {
            answer = SingleInstance::Send(text);
            done = true;
        });
        const bool answered = WaitUntil([&] { return done.load(); });
        sender.join();
        EXPECT_TRUE(answered);
        return answer;
    };
    // Without the closing ";" the text is logged as received and as unhandled three times, and the
    // answer is empty.
    EXPECT_EQ(send(QStringLiteral("NewMqttMessage:print/AB12=1,63")), QString());
    const QString log = Log();
    EXPECT_TRUE(log.contains(QStringLiteral("收到新消息：NewMqttMessage:print/AB12=1,63")));
    EXPECT_EQ(log.count(QStringLiteral("不能处理的消息！")), 3);

    // The complete text is answered with OK and adds no further unhandled lines.
    EXPECT_EQ(send(QStringLiteral("NewMqttMessage:print/AB12=1,63;")), QStringLiteral("OK"));
    EXPECT_EQ(Log().count(QStringLiteral("不能处理的消息！")), 3);
}

} // namespace
