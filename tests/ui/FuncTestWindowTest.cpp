/*
 * Drives the function-test window against a simulator process that plays both the cloud service
 * and a printer. Each test starts the simulator, points the client at it and builds the window
 * with links that list one printer. The window's message-box and question hooks are replaced with
 * lambdas that record their texts. Buttons are found by caption and pressed through Press, which
 * waits until the window is no longer busy, so the checks on output, boxes and the simulator's
 * recorded requests run after each call has ended. Settings saved with SaveSetting and the
 * ChooseFile hook steer credentials, upload address, driver printer and file dialogs.
 */
#include <QComboBox>
#include <QCryptographicHash>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>

#include <gtest/gtest.h>

#include "AccessibleTree.h"
#include "base/Config.h"
#include "cloud/AppInfo.h"
#include "platform/EmbeddedSpooler.h"
#include "support/NubisimProcess.h"
#include "support/ProgramSetup.h"
#include "support/TestSupport.h"
#include "ui/ExceptionHandler.h"
#include "ui/frmFuncTest.h"

using testsupport::NubisimProcess;
using testsupport::WaitUntil;

namespace {

// The only SN in the window's printer list, and the one the simulated printer is started with.
const QString kSN = QStringLiteral("NB20240001");

class FuncTestWindow : public ::testing::Test {
protected:
    testsupport::TimeScaleFloor m_Scale; // the service calls answer within their time-outs
    // Start must succeed or the test stops; the window is built only after the client is
    // configured.
    void SetUp() override {
        ASSERT_TRUE(sim.Start(NubisimProcess::PrinterArgs(kSN, printer)));
        sim.ConfigureClient();
        TMainWindowLinks links;
        links.Printers = [] {
            TTPrinterInfo p;
            p.SN = kSN;
            return std::vector<TTPrinterInfo>{p};
        };
        links.JobIDPrefix = QStringLiteral("T9");
        links.ProgramVersion = QStringLiteral("2.1.0.3");
        w = std::make_unique<TFormFuncTest>(links);
        w->ShowBox = [this](const QString& text) { boxes << text; };
        // Ask records each question and answers with answerYes, which no test changes, so every
        // question is declined.
        w->Ask = [this](const QString& text) {
            asked << text;
            return answerYes;
        };
    }
    // w stays null if SetUp stopped at its assertion.
    void TearDown() override {
        if (w)
            w->hide();
    }
    // Presses a button and waits for its call to end.
    bool Press(const char* text) {
        QPushButton* b = w->Button(QString::fromUtf8(text));
        // A caption with no button makes Press fail at once rather than wait.
        if (!b)
            return false;
        b->click();
        // Press reports success only if WaitUntil sees Busy() turn false.
        return WaitUntil([this] { return !w->Busy(); });
    }
    QString Output() const { return w->Output()->toPlainText(); }

    testsupport::TempFolders folders;
    // The simulated printer's address, which the LAN tests append to the SN as "SN=address".
    QString printer = NubisimProcess::PrinterAddress(2);
    NubisimProcess sim;
    std::unique_ptr<TFormFuncTest> w;
    QStringList boxes, asked;
    bool answerYes = false;
};

TEST_F(FuncTestWindow, ServiceCallsShowTheAnswersAndUseTheWindowsCredentials) {
    // The program's own credentials are wrong; the window's (from its settings) are right.
    SaveSetting(Keys::CredentialAppID, QStringLiteral("99999"));
    // The wrong app ID is loaded into TAppInfo first, so only showing the window can put the right
    // one in force.
    TAppInfo::Instance().Load();
    SaveSetting(Keys::FuncTestAppID, sim.AppID);
    SaveSetting(Keys::FuncTestToken, sim.Token);
    // Showing the window applies its own settings: the service box gets the simulator's URL, the
    // SN box gets the listed printer, and the app-wide AppID becomes the simulator's.
    w->show();
    EXPECT_EQ(w->ServiceBox()->currentText(), sim.BaseUrl());
    EXPECT_EQ(w->SNBox()->currentText(), kSN);
    EXPECT_EQ(TAppInfo::Instance().AppID(), sim.AppID) << "in force for the whole program";

    ASSERT_TRUE(Press("QueryPrinterInfo"));
    EXPECT_TRUE(Output().contains(QStringLiteral("\"return_code\": 0"))) << Output().toStdString();
    EXPECT_TRUE(boxes.isEmpty());
    auto requests = sim.RequestsTo(QStringLiteral("/mcp/v2/sys/QueryPrinterInfo"));
    ASSERT_EQ(requests.size(), 1u);
    // Both the device and the window's app ID travel in the request parameters.
    EXPECT_EQ(requests[0]["params"].value("device_id", ""), kSN.toStdString());
    EXPECT_EQ(requests[0]["params"].value("app_id", ""), sim.AppID.toStdString());

    ASSERT_TRUE(Press("BindPrinter"));
    requests = sim.RequestsTo(QStringLiteral("/mcp/v2/sys/BindPrinter"));
    ASSERT_EQ(requests.size(), 1u);
    // Binding is a POST whose device code is the SN, '#', and the SN's check code from
    // SnCheckCode.
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["params"].value("device_codes", ""),
              QString(kSN + QLatin1Char('#') + TAppInfo::SnCheckCode(kSN)).toStdString());

    // An empty SN is asked about; an SN that would change the request is refused.
    w->Output()->clear();
    // An empty SN brings a question, and because it is declined nothing is queried.
    w->SNBox()->setEditText(QString());
    ASSERT_TRUE(Press("QueryNotPrintTask"));
    EXPECT_EQ(asked, QStringList{QStringLiteral("没有填写制造编号，继续查询？")});
    // An SN carrying '&' and a second parameter is refused with one box, no output and no request;
    // the empty-request check covers both presses.
    w->SNBox()->setEditText(kSN + QStringLiteral("&device_id=X"));
    ASSERT_TRUE(Press("QueryNotPrintTask"));
    EXPECT_EQ(boxes.size(), 1);
    EXPECT_TRUE(Output().isEmpty());
    EXPECT_TRUE(sim.RequestsTo(QStringLiteral("QueryNotPrintTask")).empty());

    // An answer that is not the service's is shown as it came, with the warning.
    sim.Script({{"path", "QueryPrinterInfo"}, {"body", "<html>维护中</html>"}});
    // The script before this makes the simulator answer QueryPrinterInfo with HTML, which the
    // window flags with a box but still prints verbatim.
    w->SNBox()->setEditText(kSN);
    boxes.clear();
    ASSERT_TRUE(Press("QueryPrinterInfo"));
    EXPECT_EQ(boxes, QStringList{QStringLiteral("返回数据不正确！")});
    EXPECT_TRUE(Output().contains(QStringLiteral("<html>维护中</html>"))) << Output().toStdString();
    // Every actionable control must carry an accessible name.
    EXPECT_EQ(a11y::UnnamedActionable(w.get()), QStringList());
}

TEST_F(FuncTestWindow, PrintsThroughTheServiceAndStraightToThePrinter) {
    w->show();
    // The text holds '&' and '=', so any split into extra form parameters would show in the
    // request.
    const QString text = QStringLiteral("测试 & =1");
    w->Input()->setPlainText(text);
    ASSERT_TRUE(Press("打印"));
    EXPECT_TRUE(w->OrderEdit()->text().startsWith(QStringLiteral("T9"))) << "an order number was made";
    // The order number is the links' "T9" prefix followed by 15 more characters.
    EXPECT_EQ(w->OrderEdit()->text().size(), 2 + 15);
    auto prints = sim.RequestsTo(QStringLiteral("/mcp/v2/sys/PrintPcESC"));
    ASSERT_EQ(prints.size(), 1u);
    const auto& params = prints[0]["params"];
    EXPECT_EQ(params.value("device_ids", ""), kSN.toStdString());
    EXPECT_EQ(params.value("cus_orderid", ""), w->OrderEdit()->text().toStdString());
    // In the default sending mode the content is the Base64 of the UTF-8 text.
    EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(params.value("bill_content", ""))),
              text.toUtf8());
    EXPECT_TRUE(Output().contains(QStringLiteral("return_code"))) << Output().toStdString();

    // Direct text arrives as typed, not split into more parameters.
    w->SendingBox()->setCurrentIndex(0);
    // Sending mode 0 sends the text itself, so the second request's content equals the typed text.
    ASSERT_TRUE(Press("打印"));
    prints = sim.RequestsTo(QStringLiteral("/mcp/v2/sys/PrintPcESC"));
    ASSERT_EQ(prints.size(), 2u);
    EXPECT_EQ(QString::fromStdString(prints[1]["params"].value("bill_content", "")), text);

    // Over the LAN: the text with CR LF on port 19100 of the address after "=".
    w->Output()->clear();
    // The LAN target reads the SN box as "SN=address" and writes to port 19100 at that address.
    w->TargetBox()->setCurrentIndex(TFormFuncTest::kTargetLan);
    w->SNBox()->setEditText(kSN + QLatin1Char('=') + printer);
    w->Input()->setPlainText(QStringLiteral("hello"));
    ASSERT_TRUE(Press("打印"));
    const auto got = sim.WaitReceived(kSN, 19100, 1);
    ASSERT_EQ(got.size(), 1u);
    // The window appends CR LF, so the five typed characters arrive as seven and the output
    // reports 7.
    EXPECT_EQ(got[0].data, QByteArray("hello\r\n"));
    EXPECT_EQ(Output(), QStringLiteral("已发送7字符。"));

    // A printer that does not answer: the failure goes to the application's handler.
    QStringList shown;
    // The exception handler's box is redirected to a list; the message arrives only after Press
    // returns, so the test waits for it separately.
    UnhandledException::ShowBox = [&](const QString& message) { shown << message; };
    w->TargetBox()->setCurrentIndex(TFormFuncTest::kTargetPort);
    w->SNBox()->setEditText(NubisimProcess::PrinterAddress(99));
    ASSERT_TRUE(Press("打印"));
    ASSERT_TRUE(WaitUntil([&] { return !shown.isEmpty(); }));
    EXPECT_EQ(shown, QStringList{QStringLiteral("连接打印机失败！")});
}

TEST_F(FuncTestWindow, LanSearchFillsTheSNList) {
    // Both environment values are scoped to the test: the LAN search binds to simulated printer
    // 1's address and targets only this test's printer.
    const testsupport::ScopedEnv lanBind("NUBISCOPE_LAN_BIND", NubisimProcess::PrinterAddress(1).toLatin1());
    const testsupport::ScopedEnv lanTargets("NUBISCOPE_LAN_TARGETS", printer.toLatin1());
    w->show();

    // With the default target both search buttons refuse, each with its own box, in press order.
    ASSERT_TRUE(Press("广播"));
    ASSERT_TRUE(Press("SearchDeviceID"));
    EXPECT_EQ(boxes, (QStringList{QStringLiteral("搜索类型错误，请重新选择！"),
                                  QStringLiteral("指定ID的搜索只能是局域网云打印机")}));

    w->TargetBox()->setCurrentIndex(TFormFuncTest::kTargetLan);
    ASSERT_TRUE(Press("广播"));
    const QString entry = kSN + QLatin1Char('=') + printer;
    // The end button is clicked on each poll, and the wait ends once the SN box lists the
    // "SN=address" entry.
    EXPECT_TRUE(WaitUntil([&] {
        w->Button(QStringLiteral("结束"))->click();
        return w->SNBox()->findText(entry) >= 0;
    }));
    EXPECT_TRUE(Output().contains(entry));
    // The found printer is also kept as a single record carrying the simulator's SN.
    ASSERT_EQ(w->m_PrinterInfoList.size(), 1u);
    EXPECT_EQ(w->m_PrinterInfoList[0].SN, kSN);
}

TEST_F(FuncTestWindow, LocalHelpers) {
    w->show();
    // The version is taken from the output area; a wrong one is replaced by the program's.
    struct Case {
        QString typed, box;
    };
    // An empty version and "2.1" each get their own box, and both times the links' program version
    // replaces the output text.
    for (const Case& c : {Case{QString(), QStringLiteral("没有输入版本号。")},
                          Case{QStringLiteral("2.1"), QStringLiteral("版本号格式不对。")}}) {
        boxes.clear();
        w->Output()->setPlainText(c.typed);
        ASSERT_TRUE(Press("GetUpgradeInfo"));
        EXPECT_EQ(boxes, QStringList{c.box});
        EXPECT_EQ(Output(), QStringLiteral("2.1.0.3"));
    }
    EXPECT_TRUE(sim.RequestsTo(QStringLiteral("GetUpgradeInfo")).empty());
    // "1.0" passes the check that "2.1" failed and sends exactly one request.
    w->Output()->setPlainText(QStringLiteral("1.0"));
    ASSERT_TRUE(Press("GetUpgradeInfo"));
    EXPECT_EQ(sim.RequestsTo(QStringLiteral("GetUpgradeInfo")).size(), 1u);

    w->Output()->clear();
    // crc writes the SN's check code into the output.
    ASSERT_TRUE(Press("crc"));
    EXPECT_EQ(Output(), TAppInfo::SnCheckCode(kSN));

    // Json parses the output area and writes each data entry as its time, four dashes and its
    // context, one per line, leaving the HTML in the context as it is.
    w->Output()->setPlainText(QStringLiteral(
        R"({"message":"ok","data":[{"time":"10:00","context":"<b>a</b>"},{"time":"10:01","context":"b"}]})"));
    w->Input()->clear();
    ASSERT_TRUE(Press("Json"));
    EXPECT_EQ(w->Input()->toPlainText(), QStringLiteral("10:00----<b>a</b>\n10:01----b"));

    // A file through Base64 and back.
    const QString source = folders.DataDir() + QStringLiteral("/in.bin");
    const QString copy = folders.DataDir() + QStringLiteral("/out.bin");
    // The bytes include ESC, NUL, 0xFF and Base64's '+', '/' and '='. sizeof minus one keeps the
    // embedded NUL but drops the terminator.
    const char raw[] = "\x1b@\x00\xff+/= text";
    const QByteArray bytes(raw, sizeof raw - 1);
    ASSERT_NO_FATAL_FAILURE(testsupport::WriteBytes(source, bytes));
    // ChooseFile gets true for a save dialog, so loading reads the source and unpacking the Base64
    // writes the copy.
    w->ChooseFile = [&](bool save) { return save ? copy : source; };
    ASSERT_TRUE(Press("LoadFile2Base64"));
    ASSERT_TRUE(Press("btnUnBase64"));
    EXPECT_EQ(testsupport::ReadBytes(copy), bytes);
    // Compressing writes a .zlib file beside the source.
    ASSERT_TRUE(Press("压缩文件"));
    EXPECT_TRUE(QFile::exists(source + QStringLiteral(".zlib")));
    // "in.bin.zlib" unpacks beside it to "in.bin.bin", never over the file it came from.
    w->Output()->clear();
    w->ChooseFile = [&](bool) { return QString(source + QStringLiteral(".zlib")); };
    ASSERT_TRUE(Press("解压文件"));
    EXPECT_EQ(Output(), QStringLiteral("已解压：") + source + QStringLiteral(".bin"));
    EXPECT_EQ(testsupport::ReadBytes(source + QStringLiteral(".bin")), bytes);
    w->Output()->clear();
    // Unpacking a file that is not zlib data puts a failure message in the output.
    w->ChooseFile = [&](bool) { return source; };
    ASSERT_TRUE(Press("解压文件"));
    EXPECT_TRUE(Output().startsWith(QStringLiteral("解压失败："))) << Output().toStdString();
}

TEST_F(FuncTestWindow, UploadsAChosenFileBothWays) {
    w->show();
    const QString file = folders.DataDir() + QStringLiteral("/upload.bin");
    const char raw[] = "\x1b@ upload \x00\xff test";
    const QByteArray bytes(raw, sizeof raw - 1);
    ASSERT_NO_FATAL_FAILURE(testsupport::WriteBytes(file, bytes));
    w->ChooseFile = [&](bool) { return file; };

    // Without a test address the buttons say where to set it and send nothing.
    for (const char* button : {"上传文件", "Indy上传文件"}) {
        boxes.clear();
        ASSERT_TRUE(Press(button));
        ASSERT_EQ(boxes.size(), 1) << button;
        EXPECT_TRUE(boxes[0].contains(QStringLiteral("[FuncTest] UploadAddress")));
    }
    EXPECT_TRUE(sim.RequestsTo(QStringLiteral("/_sim/upload")).empty());

    // The hex MD5 of the bytes, which each upload answer must echo, compared ignoring case, to
    // show the file arrived unchanged.
    const QString md5 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
    SaveSetting(Keys::FuncTestUploadAddress, sim.BaseUrl() + QStringLiteral("/_sim/upload"));
    // Both buttons must produce one request each to the simulator's upload path.
    for (const char* button : {"上传文件", "Indy上传文件"}) {
        w->Output()->clear();
        ASSERT_TRUE(Press(button));
        EXPECT_TRUE(Output().startsWith(QStringLiteral("上传完成"))) << button << Output().toStdString();
        EXPECT_TRUE(Output().contains(QStringLiteral("\"upload.bin\""))) << button;
        EXPECT_TRUE(Output().contains(md5, Qt::CaseInsensitive)) << button << Output().toStdString();
    }
    EXPECT_EQ(sim.RequestsTo(QStringLiteral("/_sim/upload")).size(), 2u);

    // A target that refuses the file: the library reports the status as a failure; the stepped
    // upload reads no status and shows the answer as it came.
    struct Refused {
        const char* button;
        QString start;
    };
    for (const Refused& r : {Refused{"Indy上传文件", QStringLiteral("上传失败（HTTP 500）")},
                             Refused{"上传文件", QStringLiteral("上传完成")}}) {
        // "times" 1 lets only the next upload see the 500 answer, so each loop pass scripts its
        // own.
        ASSERT_TRUE(sim.Script({{"path", "/_sim/upload"}, {"status", 500}, {"body", "down"}, {"times", 1}}));
        w->Output()->clear();
        ASSERT_TRUE(Press(r.button));
        EXPECT_TRUE(Output().startsWith(r.start)) << r.button << Output().toStdString();
        EXPECT_TRUE(Output().contains(QStringLiteral("down"))) << r.button;
    }

    // Nobody listening: both say the upload failed.
    SaveSetting(Keys::FuncTestUploadAddress, QStringLiteral("http://127.0.0.1:1/_sim/upload"));
    // Port 1 on the loopback address serves as the target with nobody listening.
    for (const char* button : {"上传文件", "Indy上传文件"}) {
        w->Output()->clear();
        ASSERT_TRUE(Press(button));
        EXPECT_TRUE(Output().startsWith(QStringLiteral("上传失败："))) << button << Output().toStdString();
    }
}

TEST_F(FuncTestWindow, RenamesTheDriverOfTheTestPrinter) {
    // Switches to the embedded spooler; Restore's destructor calls SetSpooler(nullptr) when the
    // test ends, even after a failed ASSERT.
    testsupport::UseEmbeddedSpooler();
    struct Restore {
        ~Restore() { SetSpooler(nullptr); }
    } restore;
    const QString pkg = folders.DataDir() + QStringLiteral("/pkg/");
    // Two drivers are installed from minimal GPD files so the printer can move from A to B;
    // "Veradyne C" is never installed.
    for (const char* name : {"A", "B"}) {
        const QString gpd = pkg + QString::fromLatin1(name) + QStringLiteral(".gpd");
        testsupport::WriteText(gpd, QStringLiteral("*GPDFileVersion: \"1.0.0.0\"\n"));
        ASSERT_TRUE(Spooler().InstallDriver(QStringLiteral("Veradyne ") + QString::fromLatin1(name), gpd));
    }
    SpoolerPrinter p;
    p.name = QStringLiteral("测试打印机");
    p.port = QStringLiteral("FILE:");
    p.driver = QStringLiteral("Veradyne A");
    p.printProcessor = QStringLiteral("winprint");
    ASSERT_TRUE(Spooler().AddPrinter(p));
    w->show();

    struct Case {
        QString printerSetting, typed, box, driverAfter;
    };
    // Rows run in order against shared spooler state. Empty text asks for a name. An empty printer
    // setting gives a box naming that setting. A good name moves the printer to B, and an
    // uninstalled name fails and leaves it on B.
    const Case cases[] = {
        {p.name, QString(), QStringLiteral("请输入新的驱动名称。"), QStringLiteral("Veradyne A")},
        {QString(), QStringLiteral("Veradyne B"), QString(), QStringLiteral("Veradyne A")},
        {p.name, QStringLiteral("Veradyne B"), QStringLiteral("OK"), QStringLiteral("Veradyne B")},
        {p.name, QStringLiteral("Veradyne C"), QStringLiteral("设置驱动名称失败："),
         QStringLiteral("Veradyne B")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString() + " on '" + c.printerSetting.toStdString() + "'");
        SaveSetting(Keys::FuncTestDriverPrinter, c.printerSetting);
        w->Output()->setPlainText(c.typed);
        boxes.clear();
        ASSERT_TRUE(Press("改驱动名"));
        ASSERT_EQ(boxes.size(), 1);
        // An empty expected box means the one box must point at the DriverPrinter setting.
        if (c.box.isEmpty())
            EXPECT_TRUE(boxes[0].contains(QStringLiteral("[FuncTest] DriverPrinter")))
                << boxes[0].toStdString();
        else
            EXPECT_TRUE(boxes[0].startsWith(c.box)) << boxes[0].toStdString();
        EXPECT_EQ(Spooler().GetPrinter(p.name)->driver, c.driverAfter);
    }
    // The failure names the spooler's reason, not the name typed.
    EXPECT_GT(boxes[0].size(), QStringLiteral("设置驱动名称失败：").size());
    // boxes holds only the last row's box here: the failure for the uninstalled name.
    EXPECT_FALSE(boxes[0].contains(QStringLiteral("Veradyne C")));
}

} // namespace
