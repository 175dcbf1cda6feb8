/*
 * Provides a support window that calls the cloud service, prints test text over the Internet, the
 * LAN protocol or a raw port, searches the LAN, and converts, compresses, decompresses and uploads
 * files. The constructor builds the fields and a grid of buttons, each stored in m_Buttons by its
 * label. showEvent refills the server and SN lists from the settings and the printer list. Every
 * network or file step goes through RunCall, which disables all buttons and hands the work to
 * m_Task. When the work completes, RunCall enables the buttons again and applies the returned
 * CallResult to the input area, the output area and message boxes. The work lambdas capture only
 * copied values and never the window. ShowBox, Ask and ChooseFile are function members, so they
 * can be replaced.
 */
#include "ui/frmFuncTest.h"

#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QTcpSocket>
#include <QUrl>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "base/AnsiCodec.h"
#include "base/Config.h"
#include "base/NubiError.h"
#include "base/Timing.h"
#include "cloud/AppInfo.h"
#include "cloud/NetPrinter.h"
#include "cloud/RPC_Print.h"
#include "cloud/RemoteCall.h"
#include "cloud/ServiceAddress.h"
#include "drivers/Lib_Printer.h"
#include "platform/Lib_ZLib.h"
#include "status/NetPrinterStatus_Lan.h"
#include "ui/FormHelpers.h"

using namespace std::chrono_literals;

namespace {

// Timeouts in milliseconds: 5 s for queries and 10 s for a print post over the Internet; the
// upload value is passed only to the WinHttp-style upload.
constexpr int kQueryTimeOutMs = 5000;
constexpr int kPrintTimeOutMs = 10000;
constexpr unsigned kUploadTimeOutMs = 30000;
constexpr auto kPrinterConnectTimeOut = 5s;
// The port for the LAN cloud target; every other non-Internet target uses kRawPort.
constexpr quint16 kLanPort = 19100;
constexpr quint16 kRawPort = 9100;
// Appended to the chosen host; the operation name follows it directly, so the path keeps its
// trailing slash.
const char kApiPath[] = "/mcp/v2/sys/";

// "SN=address" entries of the SN list (from the LAN search) name a printer and its address.
void SplitEntry(const QString& text, QString& sn, QString& address) {
    // Without '=' the whole text is both SN and address. "ABC" gives sn "ABC" and address "ABC";
    // "ABC=h1" gives sn "ABC" and address "h1".
    const qsizetype eq = text.indexOf(QLatin1Char('='));
    sn = (eq < 0 ? text : text.left(eq)).trimmed();
    address = (eq < 0 ? text : text.mid(eq + 1)).trimmed();
}

QString FormatAnswer(int result, const QString& answer) {
    // An empty answer shows the numeric result in its place; any other answer is passed to
    // formatJson with a two-space indent.
    if (answer.isEmpty())
        return QStringLiteral("出现异常：%1").arg(result);
    return TRemoteCall::formatJson(QStringLiteral("  "), answer);
}

} // namespace

TFormFuncTest::TFormFuncTest(TMainWindowLinks links, QWidget* parent)
    : QWidget(parent, Qt::Window), m_Links(std::move(links)) {
    setWindowTitle(QStringLiteral("功能测试"));

    m_Output = new QPlainTextEdit(this);
    m_Output->setAccessibleName(QStringLiteral("输出"));
    m_Input = new QPlainTextEdit(QStringLiteral("Veradyne cloud print ."), this);
    m_Input->setAccessibleName(QStringLiteral("输入"));
    for (QPlainTextEdit* area : {m_Output, m_Input})
        area->setTabChangesFocus(true);

    // Editable boxes never add typed text to their list (NoInsert), and their line edit gets the
    // same accessible name for screen readers.
    auto combo = [this](const QString& name, bool editable) {
        auto* box = new QComboBox(this);
        box->setEditable(editable);
        box->setAccessibleName(name);
        if (editable) {
            box->setInsertPolicy(QComboBox::NoInsert);
            box->lineEdit()->setAccessibleName(name);
        }
        box->setMinimumWidth(200);
        return box;
    };
    m_Service = combo(QStringLiteral("服务器"), true);
    m_SN = combo(QStringLiteral("制造编号"), true);
    m_Target = combo(QStringLiteral("打印方式"), false);
    m_Target->addItems(
        {QStringLiteral("互联网云打印"), QStringLiteral("局域网云打印"), QStringLiteral("网口打印")});
    m_Sending = combo(QStringLiteral("发送方式"), false);
    m_Sending->addItems({QStringLiteral("直接文本发送"), QStringLiteral("经过base64编码再发送")});
    m_Sending->setCurrentIndex(1);
    m_Order = new QLineEdit(this);
    m_Order->setAccessibleName(QStringLiteral("订单号"));
    // activated fires only for a choice the user makes, so showEvent calls ApplyService itself
    // after it refills the list.
    connect(m_Service, &QComboBox::activated, this, [this] { ApplyService(); });

    auto* form = new QFormLayout;
    auto row = [&](const QString& label, QWidget* field) {
        auto* l = new QLabel(label, this);
        l->setBuddy(field);
        form->addRow(l, field);
    };
    row(QStringLiteral("服务器："), m_Service);
    row(QStringLiteral("制造编号："), m_SN);
    row(QStringLiteral("打印方式："), m_Target);
    row(QStringLiteral("发送方式："), m_Sending);
    row(QStringLiteral("订单号："), m_Order);

    auto* grid = new QGridLayout;
    int n = 0;
    auto add = [&](const QString& text, std::function<void()> action) {
        // Buttons fill a four-column grid in the order they are added: button n goes to row n/4,
        // column n%4. The sixth button (n = 5) lands at row 1, column 1.
        grid->addWidget(AddButton(text, std::move(action)), n / 4, n % 4);
        ++n;
    };
    add(QStringLiteral("清除"), [this] { m_Output->clear(); });
    add(QStringLiteral("GetPcDriveInfo"), [this] {
        RunCall([] {
            QString answer;
            const int result = CloudServiceInfo::GetPcDriveInfo(answer);
            return CallResult::Line(FormatAnswer(result, answer));
        });
    });
    add(QStringLiteral("GetUpgradeInfo"), [this] { GetUpgradeInfo(); });
    add(QStringLiteral("QueryPrinterInfo"),
        [this] { ServiceGet(QStringLiteral("QueryPrinterInfo"), rptDeviceID); });
    add(QStringLiteral("QueryPrinterStatus"),
        [this] { ServiceGet(QStringLiteral("QueryPrinterStatus"), rptDeviceID); });
    add(QStringLiteral("QueryNotPrintTask"),
        [this] { ServiceGet(QStringLiteral("QueryNotPrintTask"), rptDeviceID); });
    add(QStringLiteral("QueryPrintTaskStatus"),
        [this] { ServiceGet(QStringLiteral("QueryPrintTaskStatus"), rptOrderID); });
    add(QStringLiteral("CheckPrinterEnableBind"),
        [this] { ServicePost(QStringLiteral("CheckPrinterEnableBind"), rptDeviceCode); });
    add(QStringLiteral("BindPrinter"), [this] { ServicePost(QStringLiteral("BindPrinter"), rptDeviceCode); });
    add(QStringLiteral("UnBindPrinter"),
        [this] { ServicePost(QStringLiteral("UnBindPrinter"), rptDeviceID); });
    add(QStringLiteral("CancelNotPrintTask"),
        [this] { ServicePost(QStringLiteral("CancelNotPrintTask"), rptDeviceID); });
    add(QStringLiteral("打印"), [this] { Print(); });
    add(QStringLiteral("MakeID"), [this] { m_Order->setText(MakeID()); });
    add(QStringLiteral("插入时间"), [this] {
        m_Input->insertPlainText(
            QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
    });
    add(QStringLiteral("插入单号"), [this] {
        if (m_Order->text().isEmpty())
            m_Order->setText(MakeID());
        m_Input->insertPlainText(m_Order->text());
    });
    add(QStringLiteral("crc"), [this] {
        QString sn, address;
        SplitEntry(m_SN->currentText(), sn, address);
        AddLine(TAppInfo::SnCheckCode(sn));
    });
    add(QStringLiteral("Json"), [this] { ParseJsonList(); });
    add(QStringLiteral("上传日志"), [this] {
        QString sn, address;
        SplitEntry(m_SN->currentText(), sn, address);
        if (!m_Links.UploadLogs)
            return;
        QPointer<TFormFuncTest> self = this;
        // If the callback runs after the window is deleted, self is null and the report is
        // dropped.
        m_Links.UploadLogs(sn, [self](bool ok) {
            if (self)
                self->AddLine(ok ? QStringLiteral("日志已上传。") : QStringLiteral("日志上传失败。"));
        });
    });
    add(QStringLiteral("广播"), [this] { SearchLan(false); });
    add(QStringLiteral("SearchDeviceID"), [this] { SearchLan(true); });
    add(QStringLiteral("结束"), [this] { CollectLan(); });
    add(QStringLiteral("LoadFile2Base64"), [this] { LoadFileAsBase64(); });
    add(QStringLiteral("btnUnBase64"), [this] { SaveBase64AsFile(); });
    add(QStringLiteral("压缩文件"), [this] { CompressFile(); });
    add(QStringLiteral("解压文件"), [this] { DecompressFile(); });
    add(QStringLiteral("改驱动名"), [this] { RenameDriver(); });
    add(QStringLiteral("上传文件"), [this] { UploadFile(true); });
    add(QStringLiteral("Indy上传文件"), [this] { UploadFile(false); });
    // Only the Internet service reports a printer's state by SN.
    connect(m_Target, &QComboBox::currentIndexChanged, this, [this](int target) {
        Button(QStringLiteral("QueryPrinterStatus"))->setEnabled(target == kTargetInternet);
    });

    auto* left = new QVBoxLayout;
    left->addLayout(form);
    left->addLayout(grid);
    left->addStretch();
    auto* right = new QVBoxLayout;
    right->addWidget(m_Output, 2);
    right->addWidget(m_Input, 1);
    auto* layout = new QHBoxLayout(this);
    layout->addLayout(left);
    layout->addLayout(right, 1);
    resize(1000, 600);

    ShowBox = [this](const QString& text) {
        FormHelpers::PlainMessageBox(this, QMessageBox::Information, QStringLiteral("提示"), text);
    };
    Ask = [this](const QString& text) {
        return FormHelpers::PlainMessageBox(this, QMessageBox::Question, QStringLiteral("提示"), text,
                                            QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    };
    ChooseFile = [this](bool save) {
        return save ? QFileDialog::getSaveFileName(this) : QFileDialog::getOpenFileName(this);
    };
}

TFormFuncTest::~TFormFuncTest() = default;

QPushButton* TFormFuncTest::AddButton(const QString& text, std::function<void()> action) {
    auto* b = new QPushButton(text, this);
    b->setAutoDefault(false);
    b->setAccessibleName(text);
    b->setMinimumWidth(b->sizeHint().width() + 12); // the longest names keep a margin
    // The action is moved into the slot, and the button is a child of the window, so both live as
    // long as the window.
    connect(b, &QPushButton::clicked, this, [action = std::move(action)] { action(); });
    // The map is keyed by label, so Button and RunCall reach buttons only through their text; a
    // repeated label would replace the earlier entry.
    m_Buttons[text] = b;
    return b;
}

QPushButton* TFormFuncTest::Button(const QString& text) const {
    const auto it = m_Buttons.find(text);
    return it == m_Buttons.end() ? nullptr : it->second;
}

void TFormFuncTest::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // Only a show the program asks for refills the lists; a spontaneous show keeps what the user
    // has typed or chosen.
    if (e->spontaneous())
        return;
    // The configured server comes first, followed by each comma-separated host from
    // FuncTestServices that is not already listed. The configured server is then selected, and
    // ApplyService applies the credentials.
    const QString current = Setting(Keys::CloudServerAddress).trimmed();
    m_Service->clear();
    if (!current.isEmpty())
        m_Service->addItem(current);
    for (const QString& host : Setting(Keys::FuncTestServices).split(QLatin1Char(','), Qt::SkipEmptyParts))
        if (m_Service->findText(host.trimmed()) < 0)
            m_Service->addItem(host.trimmed());
    m_Service->setCurrentIndex(m_Service->findText(current));
    ApplyService();
    m_SN->clear();
    if (m_Links.Printers)
        for (const TTPrinterInfo& p : m_Links.Printers())
            m_SN->addItem(p.SN);
    // Selects the first printer's SN, or nothing when the list is empty.
    m_SN->setCurrentIndex(m_SN->count() > 0 ? 0 : -1);
}

void TFormFuncTest::ApplyService() {
    const QString appID = Setting(Keys::FuncTestAppID);
    const QString token = Setting(Keys::FuncTestToken);
    // They stay in force for the whole program afterwards, as the window's calls need them.
    if (!appID.isEmpty() && !token.isEmpty())
        TAppInfo::Instance().SetCredentials(appID, token);
}

QString TFormFuncTest::MakeID() const {
    // The time part is 15 digits down to the millisecond, so two IDs made in the same millisecond
    // are equal.
    return m_Links.JobIDPrefix + QDateTime::currentDateTime().toString(QStringLiteral("yyMMddhhmmsszzz"));
}

void TFormFuncTest::AddLine(const QString& text) {
    m_Output->appendPlainText(text);
}

void TFormFuncTest::RunCall(std::function<CallResult()> work) {
    // A call made while another is running is dropped without any message.
    if (m_Task.Busy())
        return;
    for (auto& [text, b] : m_Buttons)
        b->setEnabled(false);
    m_Task.Run<CallResult>(this, std::move(work), [this](CallResult r) {
        // When buttons are enabled again, QueryPrinterStatus stays disabled unless the Internet
        // target is chosen, the same rule as the currentIndexChanged handler.
        for (auto& [text, b] : m_Buttons)
            b->setEnabled(text != QLatin1String("QueryPrinterStatus") ||
                          m_Target->currentIndex() == kTargetInternet);
        if (r.setInput)
            m_Input->setPlainText(r.input);
        if (!r.line.isEmpty())
            AddLine(r.line);
        if (!r.box.isEmpty())
            ShowBox(r.box);
        // The error is thrown after the other fields have been applied, and it is not caught
        // inside this handler.
        if (!r.error.isEmpty())
            throw NubiError(r.error);
    });
}

QString TFormFuncTest::ServiceBase() const {
    // The calls of this window take their fixed path on whichever host is chosen.
    const TServiceAddress address = ParseServiceAddress(m_Service->currentText().trimmed());
    return (address.https ? QStringLiteral("https://") : QStringLiteral("http://")) + address.authority +
           QLatin1String(kApiPath);
}

QString TFormFuncTest::CurrentSN() const {
    QString sn, address;
    SplitEntry(m_SN->currentText(), sn, address);
    return sn;
}

bool TFormFuncTest::CheckSN(const QString& sn) {
    // An empty SN goes ahead only if the user agrees. The order field is checked even for calls
    // that do not send it.
    if (sn.isEmpty() && !Ask(QStringLiteral("没有填写制造编号，继续查询？")))
        return false;
    // The values travel unencoded in the request.
    if (!TAppInfo::IsSafeParam(sn) || !TAppInfo::IsSafeParam(m_Order->text())) {
        ShowBox(QStringLiteral("制造编号和订单号只能包含字母、数字、“-”和“_”。"));
        return false;
    }
    return true;
}

void TFormFuncTest::ServiceGet(const QString& operation, TTRequestParamType rpt) {
    const QString sn = CurrentSN();
    if (!CheckSN(sn))
        return;
    const QString url = ServiceBase() + operation + QLatin1Char('?') +
                        TAppInfo::Instance().RequestParamString(rpt, sn, m_Order->text());
    // Only QueryPrinterInfo warns when the answer lacks return_code; for other operations any
    // answer is simply shown.
    const bool checkCode = operation == QLatin1String("QueryPrinterInfo");
    RunCall([url, checkCode] {
        QString answer;
        const int result = TRemoteCall::GetJsonFromHttp_Get(url, answer, kQueryTimeOutMs);
        CallResult r = CallResult::Line(FormatAnswer(result, answer));
        if (checkCode && !answer.contains(QLatin1String("return_code")))
            r.box = QStringLiteral("返回数据不正确！");
        return r;
    });
}

void TFormFuncTest::ServicePost(const QString& operation, TTRequestParamType rpt) {
    const QString sn = CurrentSN();
    if (!CheckSN(sn))
        return;
    const QString url = ServiceBase() + operation;
    // A POST sends the parameters as the body with an empty order ID, even for parameter types
    // that include one.
    const QString body = TAppInfo::Instance().RequestParamString(rpt, sn, QString());
    RunCall([url, body] {
        QString answer;
        const int result = TRemoteCall::GetJsonFromHttp_Post(url, body, answer, kQueryTimeOutMs);
        return CallResult::Line(FormatAnswer(result, answer));
    });
}

void TFormFuncTest::GetUpgradeInfo() {
    // The version is read from the output area, not the input area. It is rejected when empty, or
    // when it has 10 characters or fewer and does not start with "1.": "1.2.3" passes, "2.0"
    // fails, and any text longer than 10 characters passes. On rejection the area is reset to the
    // program's version so it can be edited and tried again.
    const QString version = m_Output->toPlainText();
    QString problem;
    if (version.isEmpty())
        problem = QStringLiteral("没有输入版本号。");
    else if (version.size() <= 10 && !version.startsWith(QLatin1String("1.")))
        problem = QStringLiteral("版本号格式不对。");
    if (!problem.isEmpty()) {
        ShowBox(problem);
        m_Output->setPlainText(m_Links.ProgramVersion);
        return;
    }
    RunCall([version] {
        QString answer;
        const int result = CloudServiceInfo::GetUpgradeInfo(version, answer);
        return CallResult::Line(FormatAnswer(result, answer));
    });
}

void TFormFuncTest::Print() {
    // An empty order number gets a fresh ID first, so CheckSN and the request body both see it.
    if (m_Order->text().isEmpty())
        m_Order->setText(MakeID());
    const int target = m_Target->currentIndex();
    QString sn, address;
    SplitEntry(m_SN->currentText(), sn, address);
    const QString text = m_Input->toPlainText();
    // Only the Internet target checks the SN; the LAN and raw targets use the address part of the
    // entry.
    if (target == kTargetInternet) {
        if (!CheckSN(sn))
            return;
        // Direct text is encoded too: unencoded it could add or change form parameters.
        const QString content = m_Sending->currentIndex() == 1
                                    ? TNetPrinter::EncodeBillContent(text.toUtf8())
                                    : QString::fromLatin1(QUrl::toPercentEncoding(text));
        const QString url = ServiceBase() + QStringLiteral("PrintPcESC");
        // SN and order number go into the body unencoded, which CheckSN permits only for letters,
        // digits, '-' and '_'.
        const QString body = TAppInfo::Instance().SignedParamString() + QStringLiteral("&device_ids=") + sn +
                             QStringLiteral("&cus_orderid=") + m_Order->text() +
                             QStringLiteral("&bill_content=") + content;
        RunCall([url, body] {
            QString answer;
            const int result = TRemoteCall::GetJsonFromHttp_Post(url, body, answer, kPrintTimeOutMs);
            return CallResult::Line(FormatAnswer(result, answer));
        });
        return;
    }
    // A CRLF is appended, and the text is converted by AnsiCodec before it is sent.
    const quint16 port = target == kTargetLan ? kLanPort : kRawPort;
    const QByteArray data = AnsiCodec::FromUnicode(text + QStringLiteral("\r\n"));
    RunCall([address, port, data] {
        QTcpSocket socket;
        socket.connectToHost(address, port);
        const int wait = Timing::TimerMs(kPrinterConnectTimeOut);
        // A failed connection comes back as an error, which the completion handler in RunCall
        // throws.
        if (!socket.waitForConnected(wait))
            return CallResult::Error(QStringLiteral("连接打印机失败！"));
        qint64 sent = 0;
        // The loop writes until every byte is sent, or until a write returns nothing or the flush
        // times out. sent counts only writes that were flushed, so the report shows a partial send
        // as it is.
        while (sent < data.size()) {
            const qint64 n = socket.write(data.constData() + sent, data.size() - sent);
            if (n <= 0 || !socket.waitForBytesWritten(wait))
                break;
            sent += n;
        }
        socket.disconnectFromHost();
        // Waits for the close only when disconnectFromHost did not finish at once.
        if (socket.state() != QAbstractSocket::UnconnectedState)
            socket.waitForDisconnected(wait);
        return CallResult::Line(QString::asprintf("已发送%d字符。", int(sent)));
    });
}

void TFormFuncTest::ParseJsonList() {
    try {
        // Parses the output area, where answers land, and appends each item's time and context to
        // the input area. A document that is not an object, whose message is not "ok", or that has
        // no data array does nothing, and a non-string value is shown as its JSON text.
        const nlohmann::json doc = nlohmann::json::parse(m_Output->toPlainText().toStdString());
        if (!doc.is_object() || doc.value("message", std::string()) != "ok")
            return;
        const auto data = doc.find("data");
        if (data == doc.end() || !data->is_array())
            return;
        for (const nlohmann::json& item : *data) {
            auto text = [&item](const char* key) {
                const auto it = item.find(key);
                if (it == item.end())
                    return QString();
                return it->is_string() ? QString::fromStdString(it->get<std::string>())
                                       : QString::fromStdString(it->dump());
            };
            m_Input->appendPlainText(text("time") + QStringLiteral("----") + text("context"));
        }
    } catch (const std::exception& e) {
        ShowBox(QStringLiteral("不是正确的JSON：") + QString::fromUtf8(e.what()));
    }
}

void TFormFuncTest::SearchLan(bool oneOnly) {
    const int target = m_Target->currentIndex();
    // A broadcast needs the LAN or raw target; the search by ID needs the LAN cloud target.
    if (!oneOnly && target == kTargetInternet) {
        ShowBox(QStringLiteral("搜索类型错误，请重新选择！"));
        return;
    }
    if (oneOnly && target != kTargetLan) {
        ShowBox(QStringLiteral("指定ID的搜索只能是局域网云打印机"));
        return;
    }
    // The searcher is created once and kept, so CollectLan can read the results of the last
    // search.
    if (!m_Lan)
        m_Lan = std::make_unique<TNetPrinterStatus_Lan>();
    QString sn, address;
    if (oneOnly)
        SplitEntry(m_SN->currentText(), sn, address);
    // A broadcast passes an empty SN and an empty address; a search by ID passes both parts of the
    // selected entry.
    m_Lan->SearchPrinter(sn, oneOnly ? address : QString());
}

void TFormFuncTest::CollectLan() {
    if (!m_Lan)
        return;
    // Each printer found is added as "SN=IP" unless it is already listed (the form SplitEntry
    // reads back) and is echoed to the output.
    m_Lan->GetSearchResult(m_PrinterInfoList);
    for (const TTPrinterInfo& p : m_PrinterInfoList) {
        const QString entry = p.SN + QLatin1Char('=') + p.IP;
        if (m_SN->findText(entry) < 0)
            m_SN->addItem(entry);
        AddLine(entry);
    }
}

void TFormFuncTest::LoadFileAsBase64() {
    const QString path = ChooseFile(false);
    if (path.isEmpty())
        return;
    RunCall([path] {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return CallResult::Box(QStringLiteral("无法读取文件：") + path);
        CallResult r;
        // The file is encoded as the print's base64 content and replaces the input text.
        r.input = TNetPrinter::EncodeBillContent(file.readAll());
        r.setInput = true;
        r.line = QStringLiteral("已载入：") + path;
        return r;
    });
}

void TFormFuncTest::SaveBase64AsFile() {
    // Percent escapes are undone before base64 decoding, so percent-escaped base64 is accepted as
    // well as plain base64.
    const QByteArray data = QByteArray::fromBase64(
        QUrl::fromPercentEncoding(m_Input->toPlainText().trimmed().toLatin1()).toLatin1());
    const QString path = ChooseFile(true);
    if (path.isEmpty())
        return;
    RunCall([path, data] {
        QFile file(path);
        // A write shorter than the data counts as a failure.
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
            return CallResult::Box(QStringLiteral("无法写入文件：") + path);
        return CallResult::Line(QStringLiteral("已保存：") + path);
    });
}

void TFormFuncTest::CompressFile() {
    const QString path = ChooseFile(false);
    if (path.isEmpty())
        return;
    RunCall([path] {
        const QString target = path + QStringLiteral(".zlib");
        // Success is judged only by the target file existing after the call.
        Lib_CompressFile(path, target);
        return CallResult::Line(QFile::exists(target) ? QStringLiteral("已压缩：") + target
                                                      : QStringLiteral("压缩失败：") + path);
    });
}

void TFormFuncTest::DecompressFile() {
    const QString path = ChooseFile(false);
    if (path.isEmpty())
        return;
    RunCall([path] {
        // "a.zlib" unpacks to "a.bin"; a chosen ".bin" file is never the target.
        const QFileInfo info(path);
        // "/d/a.zlib" gives "/d/a.bin" and "/d/a.tar.zlib" gives "/d/a.tar.bin". "/d/a.bin" would
        // map onto itself and "/d/a" has no suffix, so both get ".bin" appended: "/d/a.bin.bin"
        // and "/d/a.bin".
        QString target = info.path() + QLatin1Char('/') + info.completeBaseName() + QStringLiteral(".bin");
        if (info.suffix().isEmpty() || QFileInfo(target) == info)
            target = path + QStringLiteral(".bin");
        QString error;
        if (!Lib_DecompressFile(path, target, &error))
            return CallResult::Line(QStringLiteral("解压失败：") + error);
        return CallResult::Line(QStringLiteral("已解压：") + target);
    });
}

void TFormFuncTest::RenameDriver() {
    // The new name comes from the output area, and the printer comes from the
    // FuncTestDriverPrinter setting, not from the SN list.
    const QString name = m_Output->toPlainText().trimmed();
    if (name.isEmpty()) {
        ShowBox(QStringLiteral("请输入新的驱动名称。"));
        return;
    }
    const QString printer = Setting(Keys::FuncTestDriverPrinter).trimmed();
    if (printer.isEmpty()) {
        ShowBox(QStringLiteral(
            "没有设置测试打印机：请在程序目录的 Nubiscope.ini 中设置 [FuncTest] DriverPrinter。"));
        return;
    }
    RunCall([printer, name] {
        QString driver = name; // replaced by the spooler's reason on failure
        if (Lib_SetPrinterDriverName(printer, driver))
            return CallResult::Box(QStringLiteral("OK"));
        return CallResult::Box(QStringLiteral("设置驱动名称失败：") + driver);
    });
}

void TFormFuncTest::UploadFile(bool stepped) {
    // The target comes from the FuncTestUploadAddress setting, not from the server list.
    const TServiceAddress target = ParseServiceAddress(Setting(Keys::FuncTestUploadAddress).trimmed());
    if (!target.IsSet()) {
        ShowBox(QStringLiteral(
            "没有设置上传测试地址：请在程序目录的 Nubiscope.ini 中设置 [FuncTest] UploadAddress。"));
        return;
    }
    const QString path = ChooseFile(false);
    if (path.isEmpty())
        return;
    RunCall([target, path, stepped] {
        QString reply;
        QString outcome;
        try {
            // The stepped path posts the file as form field "file" and reports the last step it
            // reached. The other path treats a non-zero result as failure and then judges the HTTP
            // status.
            if (stepped) {
                unsigned step = 0;
                reply = TRemoteCall::PostFile_WinHttp(target.Host(), target.Port(), target.path, path,
                                                      QStringLiteral("file"), step, kUploadTimeOutMs,
                                                      target.https);
                outcome = QStringLiteral("上传完成（步骤%1）").arg(step);
            } else {
                int status = 0;
                const int result =
                    TRemoteCall::UploadFile_CURL(target.Base(), path, QString(), status, reply);
                if (result != 0)
                    return CallResult::Line(QStringLiteral("上传失败：%1").arg(result));
                // A status from 200 to 299 counts as accepted. For example, 204 reports completion
                // and 302 reports failure.
                const bool accepted = status >= 200 && status < 300;
                outcome =
                    (accepted ? QStringLiteral("上传完成（HTTP %1）") : QStringLiteral("上传失败（HTTP %1）"))
                        .arg(status);
            }
        } catch (const std::exception& e) {
            return CallResult::Line(QStringLiteral("上传失败：") + QString::fromUtf8(e.what()));
        }
        // When there is a reply, it is shown after the outcome, formatted as JSON.
        if (reply.isEmpty())
            return CallResult::Line(outcome);
        return CallResult::Line(outcome + QStringLiteral("：\n") +
                                TRemoteCall::formatJson(QStringLiteral("  "), reply));
    });
}
