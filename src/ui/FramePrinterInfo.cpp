/*
 * Builds and refreshes one printer card. The constructor lays out a white rounded panel with the
 * name, serial and two status labels, two picture buttons at the top right and five tool panels in
 * a row. Each clickable control carries an integer tag property, and all clicks go through
 * RunPrinterTool to m_OnRunTool, which gets the clicked control and can read its action with Tag.
 * ShowInfo fills the labels from m_PrinterInfo and rearranges the tools and the driver button
 * depending on whether the printer has a driver instance. Set_PrinterStatusInfo changes one status
 * and redraws, and the event filter adds tool hover captions and Ctrl double clicks on the name
 * and serial.
 */
#include "ui/FramePrinterInfo.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMouseEvent>

#include "ui/ActionButton.h"
#include "ui/FormHelpers.h"

using namespace FormHelpers;

namespace {
// The dynamic property that holds a control's action tag.
const char kTagProperty[] = "nubiTag";
// The tool row sits below the divider line; the panels are placed 170 px apart (x 10, 180, 350,
// 520), i.e. 150 px wide with 20 px between them.
constexpr int kToolY = 140;
constexpr int kToolWidth = 150;
constexpr int kToolHeight = 40;
// 10485760 bytes is 10 × 1024 × 1024; ShowInfo compares it with the printer's JobCompressMaxSize.
constexpr qint64 kTestPageSize = 10485760; // from this compressed size on, a test page
// Cards whose server device type is this one hide the type picture.
constexpr int kServerDriverType = 1050;

// The parent owns the new label.
QLabel* MakeLabel(QWidget* parent, QRect geometry, const QString& style, const QString& text = {}) {
    auto* l = new QLabel(text, parent);
    l->setGeometry(geometry);
    l->setStyleSheet(style);
    return l;
}
} // namespace

TFramePrinterInfo::TFramePrinterInfo(QWidget* parent) : QFrame(parent) {
    resize(kWidth, kHeight);
    m_Inner = new QWidget(this);
    m_Inner->setObjectName(QStringLiteral("inner"));
    // The inner panel leaves 10 px above and below the card: 208 − 20 = 188 px high.
    m_Inner->setGeometry(0, 10, kWidth, kHeight - 20);
    // Needed for a plain QWidget to paint the #inner background and border from its style sheet.
    m_Inner->setAttribute(Qt::WA_StyledBackground);
    m_Inner->setStyleSheet(
        QStringLiteral("#inner{background:white;border:1px solid #ECECEC;border-radius:8px;}"));

    // The picture repeats the job details tool for the mouse; the keyboard has the tool.
    m_TypePicture =
        PictureButton(QRect(24, 22, 72, 72), QStringLiteral("printer_type"), QStringLiteral("打印详情"));
    m_TypePicture->setFocusPolicy(Qt::NoFocus);
    // Tag 1, the same action as the details tool, so the receiver treats both alike.
    SetTag(m_TypePicture, 1);

    const QString value = QStringLiteral("color:#333333;font-size:13px;");
    const QString caption = QStringLiteral("color:#999999;font-size:13px;");
    m_Name = MakeLabel(m_Inner, QRect(116, 16, 500, 26),
                       QStringLiteral("color:#333333;font-size:17px;font-weight:bold;"));
    m_SN = MakeLabel(m_Inner, QRect(116, 44, 500, 20), caption);
    MakeLabel(m_Inner, QRect(116, 72, 84, 22), caption, QStringLiteral("互联网状态："));
    m_Status1 = MakeLabel(m_Inner, QRect(200, 72, 500, 22), value);
    MakeLabel(m_Inner, QRect(116, 98, 84, 22), caption, QStringLiteral("局域网状态："));
    m_Status2 = MakeLabel(m_Inner, QRect(200, 98, 500, 22), value);
    // Filtered for the Ctrl double click that runs m_OnPrinterCommand.
    m_Name->installEventFilter(this);
    m_SN->installEventFilter(this);

    m_DriverOp =
        PictureButton(QRect(630, 16, 40, 40), QStringLiteral("InstallDriver"), QStringLiteral("安装驱动"));
    // Starts as install (tag 5); ShowInfo switches it to uninstall (tag 6) when a driver instance
    // exists.
    SetTag(m_DriverOp, 5);
    m_DriverVersion = PictureButton(QRect(672, 16, 40, 40), QStringLiteral("DriverVersion"),
                                    QStringLiteral("检查打印驱动是否有新版本"));
    m_DriverVersion->setToolTip(QStringLiteral("检查打印驱动是否有新版本"));
    SetTag(m_DriverVersion, 12);

    auto* line = new QWidget(m_Inner);
    line->setGeometry(16, kToolY - 8, kWidth - 32, 1);
    // A 1 px line; only the background is set, the text colour is left as it was.
    SetColours(line, QColor(0xEEEEEE));

    // Tags 1 to 5 match array index + 1, which Tool, ToolLabel, SetToolHover and the event filter
    // all rely on.
    m_Tools[0] = MakeTool(1, QStringLiteral("tool_detail"), QStringLiteral("打印详情"));
    m_Tools[1] = MakeTool(2, QStringLiteral("tool_test"), QStringLiteral("打印测试文字"));
    m_Tools[2] = MakeTool(3, QStringLiteral("tool_settings"), QStringLiteral("打印机设置"));
    m_Tools[3] = MakeTool(4, QStringLiteral("tool_delete"), QStringLiteral("删除打印机"));
    m_Tools[4] = MakeTool(5, QStringLiteral("InstallDriver"), QStringLiteral("安装驱动"));
    // Only the first tool gets its place here; ShowInfo places the others.
    m_Tools[0]->move(10, kToolY);
    m_Tools[4]->hide(); // the install tool is never shown on a card
}

// Creates a picture button in the inner panel whose click is sent on with the button as sender.
TActionButton* TFramePrinterInfo::PictureButton(QRect geometry, const QString& picture, const QString& name) {
    auto* b = new TActionButton(m_Inner, name);
    b->setGeometry(geometry);
    // Room around the picture for the focus frame.
    b->setIconSize(geometry.width() > 48 ? geometry.size() : QSize(32, 32));
    b->SetPicture(picture);
    // The button is a child of the card, so the captured pointers live as long as the connection.
    connect(b, &QAbstractButton::clicked, this, [this, b] { RunPrinterTool(b); });
    return b;
}

// Builds one tool panel: a 20 px picture and a caption on a button the width of a tool slot.
TActionButton* TFramePrinterInfo::MakeTool(int tag, const QString& picture, const QString& caption) {
    auto* panel = new TActionButton(m_Inner, caption);
    panel->setGeometry(0, kToolY, kToolWidth, kToolHeight);
    connect(panel, &QAbstractButton::clicked, this, [this, panel] { RunPrinterTool(panel); });
    auto* icon = new QLabel(panel);
    icon->setGeometry(20, 10, 20, 20);
    icon->setPixmap(Picture(picture, QSize(20, 20)));
    auto* label = MakeLabel(panel, QRect(48, 0, kToolWidth - 48, kToolHeight),
                            QStringLiteral("color:#666666;font-size:14px;"), caption);
    // The tag must be 1 to 5: it indexes the five-element label array.
    m_ToolLabels[tag - 1] = label;
    // The whole panel is the button: clicks on its picture or caption are its clicks.
    for (QLabel* part : {icon, label}) {
        part->setAttribute(Qt::WA_TransparentForMouseEvents);
        // The parts carry the tag too, so Tag gives the same answer for them as for their panel.
        part->setProperty(kTagProperty, tag);
    }
    // Also installs the filter that drives the hover caption.
    SetTag(panel, tag);
    return panel;
}

void TFramePrinterInfo::SetTag(QWidget* control, int tag) {
    // The filter is installed again on each call; the driver button's tag is later changed with
    // setProperty alone.
    control->setProperty(kTagProperty, tag);
    control->installEventFilter(this);
}

int TFramePrinterInfo::Tag(const QObject* control) {
    // A control without the property gives 0.
    return control->property(kTagProperty).toInt();
}

// index is 0 to 4; the hovered caption turns purple and bold.
void TFramePrinterInfo::SetToolHover(int index, bool on) {
    m_ToolLabels[index]->setStyleSheet(on ? QStringLiteral("color:#8958FF;font-size:14px;font-weight:bold;")
                                          : QStringLiteral("color:#666666;font-size:14px;"));
}

void TFramePrinterInfo::ShowInfo() {
    const TTPrinterInfo& p = m_PrinterInfo;
    // The driver instance decides which tools and which driver action are offered.
    const bool hasInstance = !p.DestPrintDriverInstance.isEmpty();

    QString name = p.CloudPrinterName;
    // A 25-character name shows as its first 20 characters plus "...".
    if (name.size() > kNameMax)
        name = name.left(kNameMax) + QStringLiteral("...");
    m_Name->setText(name);
    QString nameHint = QStringLiteral("打印驱动名称：") + p.DestPrintDriverInstance;
    // The note is added when m_LocalNetWorkStatus is false.
    if (!m_LocalNetWorkStatus)
        nameHint += QStringLiteral("（驱动未绑定）");
    // Without a driver instance the name has no tooltip.
    m_Name->setToolTip(hasInstance ? nameHint : QString());
    m_SN->setText(QStringLiteral("制造编号：") + p.SN);

    // Split on ';' never gives an empty list, so parts[0] always exists: "A;B;C" shows "A B ..."
    // and the tooltip lists A, B and C on separate lines.
    const QStringList parts = p.StatusMessage1.split(QLatin1Char(';'));
    QString status1 = parts[0] + QLatin1Char(' ');
    if (parts.size() > 1)
        status1 += parts[1] + QStringLiteral(" ...");
    m_Status1->setText(status1);
    // Status code 4 adds an explanation in front of the parts.
    QString hint1 = p.StatusCode1 == 4 ? QStringLiteral("打印机未联网或未开机") : QString();
    hint1 += QStringLiteral(" \n");
    for (const QString& part : parts)
        hint1 += part + QLatin1Char('\n');
    m_Status1->setToolTip(hint1);

    m_Status2->setText(p.StatusMessage2);
    // Status code −1 adds a tooltip; any other code clears it.
    m_Status2->setToolTip(p.StatusCode2 == -1 ? QStringLiteral("局域网内没找到打印机") : QString());

    // Printers whose compressed job size limit reaches 10 MiB get a test page, the others test
    // text.
    const QString test =
        p.JobCompressMaxSize >= kTestPageSize ? QStringLiteral("打印测试页") : QStringLiteral("打印测试文字");
    m_ToolLabels[1]->setText(test);
    // The button's name is kept the same as the caption.
    m_Tools[1]->SetName(test);
    // Hidden again on every refresh.
    m_Tools[4]->hide();
    // With an instance all four tools stand in a row and the driver button uninstalls; without one
    // only details and delete remain, delete moves into the second slot, the button installs and
    // the version check is disabled.
    if (hasInstance) {
        m_Tools[1]->move(180, kToolY);
        m_Tools[2]->move(350, kToolY);
        m_Tools[3]->move(520, kToolY);
        m_Tools[1]->show();
        m_Tools[2]->show();
        // Only the tag changes: the filter was installed when the button was made.
        m_DriverOp->setProperty(kTagProperty, 6);
        m_DriverOp->SetPicture(QStringLiteral("UninstallDriver"));
        m_DriverOp->SetName(QStringLiteral("卸载打印驱动并保留配置信息"));
        m_DriverOp->setToolTip(QStringLiteral("卸载打印驱动并保留配置信息"));
        m_DriverVersion->setEnabled(true);
    } else {
        m_Tools[1]->hide();
        m_Tools[2]->hide();
        m_Tools[3]->move(180, kToolY);
        m_DriverOp->setProperty(kTagProperty, 5);
        m_DriverOp->SetPicture(QStringLiteral("InstallDriver"));
        m_DriverOp->SetName(QStringLiteral("安装驱动"));
        m_DriverOp->setToolTip(QStringLiteral("安装驱动"));
        m_DriverVersion->setEnabled(false);
    }
    // Only the device type decides whether the type picture is shown.
    m_TypePicture->setVisible(p.ServerPrinterInfo.DeviceTypeId != kServerDriverType);
}

// NetType 0 is the internet status (first line), 1 the local-network status (second); any other
// value changes nothing but still redraws.
void TFramePrinterInfo::Set_PrinterStatusInfo(int NetType, int Code, const QString& Text) {
    if (NetType == 0) {
        m_PrinterInfo.StatusCode1 = Code;
        m_PrinterInfo.StatusMessage1 = Text;
    } else if (NetType == 1) {
        m_PrinterInfo.StatusCode2 = Code;
        m_PrinterInfo.StatusMessage2 = Text;
    }
    ShowInfo();
}

// Without m_OnRunTool, clicks on the card do nothing.
void TFramePrinterInfo::RunPrinterTool(QWidget* Sender) {
    if (m_OnRunTool)
        m_OnRunTool(Sender);
}

bool TFramePrinterInfo::eventFilter(QObject* watched, QEvent* event) {
    // Every object this filter watches is a widget installed by this class.
    auto* w = static_cast<QWidget*>(watched);
    const int tag = Tag(watched);
    switch (event->type()) {
    case QEvent::Enter:
    case QEvent::Leave:
        // Only the panel itself: moving onto its picture or label does not leave it.
        if (tag >= 1 && tag <= 5 && w == m_Tools[tag - 1])
            SetToolHover(tag - 1, event->type() == QEvent::Enter);
        break;
    case QEvent::MouseButtonDblClick:
        if ((watched == m_Name || watched == m_SN) &&
            (static_cast<QMouseEvent*>(event)->modifiers() & Qt::ControlModifier) && m_OnPrinterCommand) {
            // The event is consumed only when m_OnPrinterCommand is set; otherwise the double
            // click goes on as usual.
            m_OnPrinterCommand(watched == m_Name ? 1 : 6, m_PrinterInfo.DestPrintDriverInstance);
            return true;
        }
        break;
    default:
        break;
    }
    return QFrame::eventFilter(watched, event);
}
