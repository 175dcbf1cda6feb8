/*
 * Runs the bind page, where a printer is bound by manufacturing number (SN), check code and name,
 * or found by a network search. Leaving a field validates it; leaving the SN field may look the SN
 * up on a worker, which sets m_printer_type. A bind click validates the input, checks the printer
 * with the service on a worker, then follows either the catalogue-driver or the server-driver
 * path, each of which may run the modal driver window, and ends in registration and, for type 0,
 * driver instance creation. Every worker step goes through RunStep, and m_Busy, set by SetBusy,
 * blocks new actions while one is under way.
 */
#include "ui/BindPage.h"

#include <QApplication>
#include <QBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include "app/CloudPrintService.h"
#include "base/Config.h"
#include "base/Lib_Log.h"
#include "base/Timing.h"
#include "cloud/AppInfo.h"
#include "drivers/InboxDriverInfo.h"
#include "drivers/Lib_Printer.h"
#include "drivers/PrintDriverManager.h"
#include "ui/ActionButton.h"
#include "ui/ExceptionHandler.h"
#include "ui/FormHelpers.h"
#include "ui/frmInstallDriver.h"
#include "ui/frmSearchPrinter2.h"
#include "ui/frmTransparentBG.h"

using namespace std::chrono_literals;
using namespace BindPrinter;

namespace {

// Delay before the config is saved after a driver instance is made; _DelaySaveConfig passes it
// through Timing::Scaled.
constexpr auto kSaveDelay = 3000ms;
const QColor kReady{0x8958FF};
const QColor kReadyHover{0xA762FD};
// The not-ready colour is also the hover colour, so hovering changes nothing while input is
// incomplete.
const QColor kNotReady{0xD6C7F9};
constexpr int kFieldX = 60;
constexpr int kFieldWidth = 300;
constexpr int kFieldHeight = 40;
constexpr int kTextWidth = 640;
constexpr int kLinkWidth = 170;

// A fixed-size input field. `maxLength` caps what can be typed, so a paste is cut to that length
// too.
QLineEdit* Field(QWidget* parent, const QString& placeholder, int maxLength) {
    auto* e = new QLineEdit(parent);
    e->setFixedSize(kFieldWidth, kFieldHeight);
    e->setPlaceholderText(placeholder);
    e->setMaxLength(maxLength);
    // The placeholders begin with a space for indentation; the trim keeps it out of the accessible
    // name.
    e->setAccessibleName(placeholder.trimmed());
    // Placeholders are drawn grey while a field is empty.
    QPalette pal = e->palette();
    pal.setColor(QPalette::PlaceholderText, QColor(0x999999));
    e->setPalette(pal);
    e->setStyleSheet(QStringLiteral("QLineEdit{background:white;border:1px solid #DDDDDD;border-radius:4px;"
                                    "font-size:15px;padding-left:8px;color:#333333;}"
                                    "QLineEdit:focus{border:1px solid #8958FF;}"));
    return e;
}

// The red message label placed beside each field; word wrap lets a long message use two lines
// within the 40 px height.
QLabel* Message(QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setFixedSize(330, kFieldHeight);
    l->setStyleSheet(QStringLiteral("color:#E02020;font-size:13px;"));
    l->setWordWrap(true);
    return l;
}

// Messages are read by screen readers as the label's name.
void SetMessage(QLabel* label, const QString& text) {
    label->setText(text);
    label->setAccessibleName(text);
}

} // namespace

TBindPage::TBindPage(Links links, QWidget* parent) : QWidget(parent), m_Links(links) {
    // Defaults set before any control exists: errors found in the input go to a critical message
    // box over the window, and failures of worker steps go to the unhandled-exception report with
    // the call stack.
    ShowErrorBox = [this](const QString& text) {
        QMessageBox::critical(window(), QStringLiteral("提示"), text);
    };
    ReportError = [](const QString& text) {
        UnhandledException::Report(text, UnhandledException::CallStack(1));
    };
    BuildControls();
}

TBindPage::~TBindPage() = default;

void TBindPage::BuildControls() {
    m_lblHeading = new QLabel(QStringLiteral("请查看打印机机身铭牌，填写如下信息"), this);
    m_lblHeading->setFixedSize(kTextWidth, 30);
    m_lblHeading->setStyleSheet(QStringLiteral("color:#333333;font-size:18px;font-weight:bold;"));
    // The heading and the hint below call OnHintClick on mouse release, in eventFilter.
    m_lblHeading->installEventFilter(this);

    m_edtSN = Field(this, QStringLiteral(" 制造编号，长度10/11位"), kMaxSN);
    m_edtCheckCode = Field(this, QStringLiteral(" 校验码，长度4位"), kMaxCheckCode);
    m_edtName = Field(this, QStringLiteral(" 为打印机命名，长度不超过20位"), kMaxName);
    m_lblSN = Message(this);
    m_lblCheckCode = Message(this);
    m_lblName = Message(this);
    for (QLineEdit* e : {m_edtSN, m_edtCheckCode, m_edtName})
        e->installEventFilter(this);
    // Watched for a Ctrl + double click, which fills in the check code (see eventFilter).
    m_lblCheckCode->installEventFilter(this);

    for (QLineEdit* e : {m_edtSN, m_edtCheckCode}) {
        // textEdited fires only on user edits, not on setText, so replacing the text here does not
        // trigger this handler again. Restoring the cursor keeps a letter typed mid-text from
        // sending the cursor to the end.
        connect(e, &QLineEdit::textEdited, this, [e](const QString& text) {
            const QString upper = text.toUpper();
            if (upper == text)
                return;
            const int cursor = e->cursorPosition();
            e->setText(upper);
            e->setCursorPosition(cursor);
        });
    }
    // textChanged fires for programmatic changes too, so an automatically filled check code also
    // refreshes the bind button.
    connect(m_edtCheckCode, &QLineEdit::textChanged, this, [this] { SetStatus_AddCloudPrinter(); });
    connect(m_edtName, &QLineEdit::textChanged, this, [this] { OnNameChange(); });
    // Return moves from SN to check code to name, and Return in the name field binds.
    connect(m_edtSN, &QLineEdit::returnPressed, this, [this] { m_edtCheckCode->setFocus(); });
    connect(m_edtCheckCode, &QLineEdit::returnPressed, this, [this] { m_edtName->setFocus(); });
    connect(m_edtName, &QLineEdit::returnPressed, this, [this] { btnAddCloudPrinterClick(); });

    m_btnBind = new QPushButton(QStringLiteral("绑定"), this);
    m_btnBind->setFixedSize(kFieldWidth, 44);
    m_btnBind->setCursor(Qt::PointingHandCursor);
    MakeKeyboardButton(m_btnBind, QStringLiteral("绑定"));
    FormHelpers::RoundControl(m_btnBind, 10, 10);
    connect(m_btnBind, &QPushButton::clicked, this, [this] { btnAddCloudPrinterClick(); });

    m_lblSearchPrinter = new QPushButton(QStringLiteral("局域网自动搜索绑定？"), this);
    m_lblSearchPrinter->setFixedSize(kLinkWidth, 26);
    m_lblSearchPrinter->setFlat(true);
    m_lblSearchPrinter->setCursor(Qt::PointingHandCursor);
    MakeKeyboardButton(m_lblSearchPrinter, QStringLiteral("局域网自动搜索绑定？"));
    m_lblSearchPrinter->setStyleSheet(
        QStringLiteral("QPushButton{background:transparent;border:none;color:#8958FF;font-size:14px;"
                       "text-decoration:underline;text-align:right;}") +
        FocusFrameStyle());
    connect(m_lblSearchPrinter, &QPushButton::clicked, this, [this] { lblSearchPrinterClick(); });

    m_BusyBar = new QProgressBar(this);
    m_BusyBar->setFixedSize(kFieldWidth, 6);
    // Its place stays taken while it is hidden, so that nothing moves when a step starts.
    QSizePolicy busyPolicy = m_BusyBar->sizePolicy();
    busyPolicy.setRetainSizeWhenHidden(true);
    m_BusyBar->setSizePolicy(busyPolicy);
    // A range of 0 to 0 makes the bar an endless busy indicator with no value.
    m_BusyBar->setRange(0, 0);
    m_BusyBar->setTextVisible(false);
    m_BusyBar->setAccessibleName(QStringLiteral("正在处理，请稍候"));
    m_BusyBar->setStyleSheet(QStringLiteral("QProgressBar{background:#EEEEEE;border:none;border-radius:3px;}"
                                            "QProgressBar::chunk{background:#8958FF;border-radius:3px;}"));
    m_BusyBar->hide();

    m_lblHint = new QLabel(
        QStringLiteral(
            "提示：打印机绑定成功后，系统会默认为打印机安装配套云驱动，您可在打印机管理页面管理驱动"),
        this);
    m_lblHint->setFixedSize(kTextWidth, 24);
    m_lblHint->setStyleSheet(QStringLiteral("color:#999999;font-size:13px;"));
    m_lblHint->installEventFilter(this);

    m_lblError = new QLabel(this);
    m_lblError->setFixedWidth(kTextWidth);
    m_lblError->setMinimumHeight(20);
    // Ignored vertically, so the label takes whatever height is left without pushing the controls
    // above; LayOut gives it the stretch.
    m_lblError->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Ignored);
    m_lblError->setWordWrap(true);
    m_lblError->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_lblError->setStyleSheet(QStringLiteral("color:#E02020;font-size:13px;"));

    LayOut();

    setTabOrder(m_edtSN, m_edtCheckCode);
    setTabOrder(m_edtCheckCode, m_edtName);
    setTabOrder(m_edtName, m_btnBind);
    setTabOrder(m_btnBind, m_lblSearchPrinter);
    // Gives the bind button its first colours and fills the error label.
    SetStatus_AddCloudPrinter();
}

// One column under the heading. The page is 528 px high with the advertisement strip collapsed
// and 364 px with it expanded: the gaps give way down to their least, the controls keep their
// size, and what is left below goes to the error label.
void TBindPage::LayOut() {
    // Each gap is a fixed least part plus a spacer that can shrink from its preferred extra to
    // zero. Preferred gaps add up to 202 px and least gaps to 86 px; the controls take 250 px and
    // the error label at least 20, so 472 px fits the tall page and 356 px the short one.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kFieldX, 0, 0, 0);
    column->setSpacing(0);
    auto gap = [column](int preferred, int least) {
        column->addSpacing(least);
        column->addSpacerItem(
            new QSpacerItem(0, preferred - least, QSizePolicy::Minimum, QSizePolicy::Preferred));
    };
    auto row = [column](std::initializer_list<QWidget*> widgets, int indent = 0) {
        auto* line = new QHBoxLayout;
        line->setSpacing(15);
        if (indent)
            line->addSpacing(indent);
        for (QWidget* w : widgets)
            line->addWidget(w);
        line->addStretch(1);
        column->addLayout(line);
    };
    gap(36, 12);
    row({m_lblHeading});
    gap(24, 12);
    row({m_edtSN, m_lblSN});
    gap(20, 10);
    row({m_edtCheckCode, m_lblCheckCode});
    gap(20, 10);
    row({m_edtName, m_lblName});
    gap(30, 14);
    row({m_btnBind});
    gap(12, 6);
    row({m_BusyBar});
    gap(8, 4);
    // Indents the search link by 300 − 170 = 130 px, so its right edge lines up with the fields'
    // right edge.
    row({m_lblSearchPrinter}, kFieldWidth - kLinkWidth);
    gap(44, 14);
    row({m_lblHint});
    gap(8, 4);
    column->addWidget(m_lblError, 1);
}

void TBindPage::SetWindows(TFormInstallDriver* driver, TFormSearchPrinter2* search,
                           TFormTransparentBG* overlay, QWidget* cover) {
    m_DriverWindow = driver;
    m_SearchWindow = search;
    m_Overlay = overlay;
    m_Cover = cover;
}

BindPrinter::TInput TBindPage::Input() const {
    // The SN is uppercased again here, so text set directly into the field is also compared and
    // sent in capitals.
    return {m_edtSN->text().toUpper(), m_edtCheckCode->text(), m_edtName->text(), m_printer_type};
}

// Clears fields and messages but leaves m_printer_type alone; Activate resets that.
void TBindPage::Clear() {
    for (QLineEdit* e : {m_edtSN, m_edtCheckCode, m_edtName})
        e->clear();
    for (QLabel* l : {m_lblSN, m_lblCheckCode, m_lblName})
        SetMessage(l, {});
}

void TBindPage::Activate() {
    m_printer_type = 0;
    SetStatus_AddCloudPrinter();
}

bool TBindPage::IsInputValid(bool showMessages) {
    // Without the service and the catalogue, input is never valid, so the bind button keeps its
    // not-ready look.
    if (!m_Links.Service || !m_Links.Catalogue)
        return false;
    const TInputCheck check = CheckInput(*m_Links.Service, *m_Links.Catalogue, Input(), true);
    // The message of each field whose threshold check.step has passed is cleared first; the field
    // the check stopped at, if any, then gets the check's message. Called with false, no label
    // changes.
    if (showMessages) {
        if (check.step > 2)
            SetMessage(m_lblSN, {});
        if (check.step > 3)
            SetMessage(m_lblCheckCode, {});
        if (check.step > 5)
            SetMessage(m_lblName, {});
        QLabel* target = check.field == TInputCheck::SN          ? m_lblSN
                         : check.field == TInputCheck::CheckCode ? m_lblCheckCode
                         : check.field == TInputCheck::Name      ? m_lblName
                                                                 : nullptr;
        if (target)
            SetMessage(target, check.message);
    }
    return check.Ok();
}

void TBindPage::SetStatus_AddCloudPrinter() {
    const bool ready = IsInputValid(false);
    // m_BindFace keeps the colour now in use.
    m_BindFace = ready ? kReady : kNotReady;
    const QColor hover = ready ? kReadyHover : kNotReady;
    // Clickable in both looks: pressing it shows what is missing.
    m_btnBind->setStyleSheet(
        QStringLiteral("QPushButton{background:%1;color:white;border:none;font-size:16px;}"
                       "QPushButton:hover{background:%2;}QPushButton:pressed{background:%1;}")
            .arg(m_BindFace.name(), hover.name()) +
        FocusFrameStyle());
    // The error label at the bottom shows the catalogue's online update information, or nothing
    // without a catalogue.
    m_lblError->setText(m_Links.Catalogue ? m_Links.Catalogue->OnlineUpdateInfo() : QString());
}

// ---------------------------------------------------------------------------- field events

bool TBindPage::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::FocusOut:
        // While a step runs the fields are disabled, which takes their focus away; ignoring
        // FocusOut then keeps that from starting another lookup or check.
        if (m_Busy)
            break;
        if (watched == m_edtSN)
            OnSNLeave();
        else if (watched == m_edtCheckCode)
            OnCheckCodeLeave();
        else if (watched == m_edtName)
            OnNameChange();
        break;
    case QEvent::KeyPress:
        if (watched == m_edtCheckCode)
            return FilterCheckCodeKey(static_cast<QKeyEvent*>(event));
        break;
    case QEvent::MouseButtonDblClick:
        if (watched == m_lblCheckCode &&
            (static_cast<QMouseEvent*>(event)->modifiers() & Qt::ControlModifier) &&
            ++m_CtrlDoubleClicks >= 3)
            m_edtCheckCode->setText(TAppInfo::SnCheckCode(m_edtSN->text().toUpper()));
        break;
    case QEvent::MouseButtonRelease:
        if ((watched == m_lblHint || watched == m_lblHeading) && OnHintClick)
            OnHintClick();
        break;
    default:
        break;
    }
    // Apart from check code keys, events always go on to their target.
    return QWidget::eventFilter(watched, event);
}

// Backspace, digits and letters (as capitals); other characters are dropped unless Ctrl is
// held. Keys without text (Tab, arrows, Enter) keep their meaning.
bool TBindPage::FilterCheckCodeKey(QKeyEvent* e) {
    // With Ctrl held the key passes, so copy, paste and other shortcuts keep working.
    if (e->modifiers() & Qt::ControlModifier)
        return false;
    if (e->key() == Qt::Key_Backspace)
        return false;
    const QString text = e->text();
    // Keys with no printable text, such as Tab, arrows and Enter, pass unchanged.
    if (text.isEmpty() || !text.at(0).isPrint())
        return false;
    const QChar c = text.at(0);
    // An ASCII digit or capital passes as typed.
    if (text.size() == 1 && c.unicode() < 128 && (c.isDigit() || c.isUpper()))
        return false;
    if (text.size() == 1 && c.unicode() < 128 && c.isLower()) {
        // An ASCII lowercase letter is inserted as a capital and the original key is dropped:
        // typing "a" gives "A".
        m_edtCheckCode->insert(QString(c.toUpper()));
        return true;
    }
    // Anything else, such as "-" or a non-ASCII character, is dropped.
    return true;
}

// `then` runs after the duplicate check, at once or after the lookup step, so bind can continue
// from here. Leaving the field resets the printer type to 0 until a lookup sets it.
void TBindPage::OnSNLeave(std::function<void()> then) {
    m_printer_type = 0;
    SetStatus_AddCloudPrinter();
    // When this setting is "1", the check code is filled in from the SN on each leave.
    if (Setting(Keys::AutoPrinterSNCheckSum) == QLatin1String("1"))
        m_edtCheckCode->setText(TAppInfo::SnCheckCode(m_edtSN->text().toUpper()));
    const QString sn = m_edtSN->text().toUpper();
    auto compare = [this, sn, then] {
        if (m_Links.Service) {
            for (const TTPrinterInfo& p : m_Links.Service->Printers())
                if (p.SN.compare(sn, Qt::CaseInsensitive) == 0) {
                    SetMessage(m_lblSN, QStringLiteral("您已添加过该云打印机！"));
                    if (then)
                        then();
                    return;
                }
        }
        SetStatus_AddCloudPrinter();
        if (then)
            then();
    };
    if (sn.isEmpty()) {
        SetMessage(m_lblSN, QStringLiteral("请输入制造编号"));
    } else if (sn.size() != 6 && sn.size() < 10) {
        SetMessage(m_lblSN, QStringLiteral("请输入完整的制造编号"));
    } else {
        SetMessage(m_lblSN, {});
        // A lookup is made only when the catalogue has no driver name for the SN; it sets
        // m_printer_type and may give its own message.
        if (!m_Links.Catalogue || m_Links.Catalogue->GetDriverNameFromSN(sn).isEmpty()) {
            SetMessage(m_lblSN, QStringLiteral("正在查询驱动信息……"));
            SetBusy(true);
            RunStep<TLookup>([sn] { return LookupSN(sn); },
                             [this, compare](TLookup lookup) {
                                 SetBusy(false);
                                 m_printer_type = lookup.printerType;
                                 if (lookup.message)
                                     SetMessage(m_lblSN, *lookup.message);
                                 compare();
                             });
            return;
        }
    }
    // Reached for empty or short SNs too, so `then` always runs once.
    compare();
}

void TBindPage::OnCheckCodeLeave() {
    const QString code = m_edtCheckCode->text();
    if (code != TAppInfo::SnCheckCode(m_edtSN->text().toUpper()))
        SetMessage(m_lblCheckCode, code.isEmpty() ? QString() : QStringLiteral("请输入正确的校验码"));
    else
        SetMessage(m_lblCheckCode, {});
}

void TBindPage::OnNameChange() {
    SetStatus_AddCloudPrinter();
    const QString name = m_edtName->text();
    // A name already used by an installed printer is flagged; an empty name is not.
    SetMessage(m_lblName,
               !name.isEmpty() && Lib_ExistPrinter(name) ? QStringLiteral("该名称已被使用") : QString());
}

// ----------------------------------------------------------------------------- busy state

void TBindPage::SetBusy(bool busy) {
    // A repeated call with the same state does nothing, so steps that run in a chain can call it
    // freely.
    if (busy == m_Busy)
        return;
    m_Busy = busy;
    if (busy)
        m_FocusBeforeBusy = QApplication::focusWidget();
    for (QWidget* w : {static_cast<QWidget*>(m_edtSN), static_cast<QWidget*>(m_edtCheckCode),
                       static_cast<QWidget*>(m_edtName), static_cast<QWidget*>(m_btnBind),
                       static_cast<QWidget*>(m_lblSearchPrinter)})
        w->setEnabled(!busy);
    m_BusyBar->setVisible(busy);
    if (busy) {
        setCursor(Qt::BusyCursor);
        return;
    }
    unsetCursor();
    // The focus goes back only if the page is shown and that widget is enabled again.
    if (m_FocusBeforeBusy && isVisible() && m_FocusBeforeBusy->isEnabled())
        m_FocusBeforeBusy->setFocus();
}

template <class R> void TBindPage::RunStep(std::function<R()> work, std::function<void(R)> done) {
    // This page is the context, so a result that arrives after the page is gone is dropped. An
    // exception in `work` or in `done` goes to Raised. m_Step joins its previous thread before
    // starting a new one.
    m_Step.RunGuarded<R>(this, std::move(work), std::move(done),
                         [this](const QString& error) { Raised(error); });
}

void TBindPage::Raised(const QString& text) {
    SetBusy(false);
    // The busy state ends first, so the page is usable again after a report.
    if (ReportError)
        ReportError(text);
}

// ------------------------------------------------------------------------------ bind step

void TBindPage::btnAddCloudPrinterClick() {
    // Needs all three links and no running step.
    if (m_Busy || !m_Links.Service || !m_Links.Catalogue || !m_Links.Drivers)
        return;
    auto checked = [this] {
        if (!IsInputValid(true))
            return;
        const QString sn = m_edtSN->text().toUpper();
        const QString code = m_edtCheckCode->text();
        SetBusy(true);
        RunStep<TCheck>(
            [sn, code] {
                // Both calls run on the worker; the result goes to BindChecked on the main thread.
                AskMqttRegistration(sn);
                return CheckPrinter(sn, code);
            },
            [this](TCheck check) { BindChecked(check); });
    };
    // A lookup that failed for a transport reason is tried again first.
    if (m_printer_type == -1) {
        // The SN is looked up again and the check follows as OnSNLeave's continuation.
        OnSNLeave(checked);
        return;
    }
    checked();
}

void TBindPage::BindChecked(const TCheck& check) {
    // A failed check ends the bind with an error box.
    if (!check.FailureText().isEmpty()) {
        SetBusy(false);
        ShowErrorBox(check.FailureText());
        return;
    }
    TTPrinterInfo record = MakeRecord(Input(), check.ServerDriver());
    // The check's answer decides the path: a driver from the server or one from the catalogue.
    if (check.ServerDriver())
        BindServerDriverPrinter(record, check);
    else
        BindCataloguePrinter(record);
}

void TBindPage::BindCataloguePrinter(TTPrinterInfo record) {
    struct Asked {
        TModel model;
        std::optional<std::vector<TTInboxDriverInfo>> online;
    };
    RunStep<Asked>(
        [sn = record.SN] {
            // The model and the list of online drivers are asked for on the same worker step.
            return Asked{QueryModel(sn), AskOnlineDrivers()};
        },
        [this, record](Asked asked) mutable {
            const TDriverUpdate update = CheckDriverUpdate(*m_Links.Catalogue, record.SN, asked.online);
            if (update.kind == TDriverUpdate::NoAddress) {
                SetBusy(false);
                // Without a download address, the notice from the update check ends the bind.
                ShowNotice(update.notice, QStringLiteral("出错了"), 0);
                return;
            }
            if (update.kind == TDriverUpdate::Download) {
                TTPrinterInfo pinfo = record;
                // The driver window gets the downloaded archive's name in StatusMessage1 and type
                // 0.
                pinfo.StatusMessage1 = update.online.ZipFile;
                pinfo.printer_type = 0;
                // RunDriverWindow returns only once the window is done; the page stays busy
                // meanwhile. A cancelled or failed window ends the bind with no message.
                if (!RunDriverWindow(pinfo)) {
                    SetBusy(false);
                    return;
                }
                // The driver is stored in the catalogue only after the window succeeded.
                StoreDownloadedDriver(*m_Links.Catalogue, update.online);
            }
            Registration(record, asked.model);
        });
}

void TBindPage::BindServerDriverPrinter(TTPrinterInfo record, const TCheck& check) {
    // Type 1 tells AfterRegistration that the driver window has already made the print queue.
    record.printer_type = 1;
    record.DestPrintDriverInstance = m_edtName->text().trimmed();
    TTPrinterInfo pinfo = record;
    // The driver window knows a six-character SN's printer by its model name.
    if (record.SN.size() < 10)
        pinfo.SN = ModelNameFromCheck(check.answer.StatusMessage);
    if (!RunDriverWindow(pinfo)) {
        SetBusy(false);
        return;
    }
    // The driver and queue that the window chose are copied back into the record that is
    // registered.
    record.DestPrintDriver = pinfo.DestPrintDriver;
    record.DestPrintDriverInstance = pinfo.DestPrintDriverInstance;
    const QString statusMessage = check.answer.StatusMessage;
    const QString queue = record.DestPrintDriverInstance;
    // From here on the driver window's queue is undone when the bind ends without registration.
    RunStep<TModel>([sn = record.SN] { return QueryModel(sn); },
                    [this, record, statusMessage, queue](TModel model) {
                        model.result.ReturnCode = 0;
                        model.info.DeviceTypeId = kServerDriverType;
                        model.info.DeviceTypeName = statusMessage;
                        try {
                            Registration(record, model);
                        } catch (...) {
                            // The queue is removed and the error passed on; RunGuarded sends it to
                            // Raised, which ends the busy state and reports it.
                            RemoveQueue(queue);
                            throw;
                        }
                    });
}

bool TBindPage::RunDriverWindow(TTPrinterInfo& pinfo) {
    // Without the windows set by SetWindows the step counts as failed.
    if (!m_DriverWindow || !m_Overlay)
        return false;
    const bool ok = m_DriverWindow->RunFor(*m_Overlay, m_Cover, pinfo);
    // A type 1 window also ends with OK when the installation named a printer it did not make.
    if (ok && pinfo.printer_type == 1 && !Lib_ExistPrinter(pinfo.DestPrintDriverInstance))
        return false;
    return ok;
}

void TBindPage::RemoveQueue(const QString& name) {
    QString message;
    if (!name.isEmpty() && Lib_ExistPrinter(name) &&
        TPrintDriverManager::DeletePrintDriverInstance(name, message) == name)
        TLog::Warn(QStringLiteral("绑定未完成，已删除打印驱动实例：%1").arg(name));
}

void TBindPage::Registration(TTPrinterInfo record, const TModel& model) {
    // A failed model query ends the bind with an error box.
    if (!model.FailureText().isEmpty()) {
        SetBusy(false);
        ShowErrorBox(model.FailureText());
        return;
    }
    bool registered = false;
    // Register runs on the main thread; the bind button stays disabled until it returns or throws.
    m_btnBind->setEnabled(false);
    try {
        registered = Register(*m_Links.Service, record, model.info, m_edtName->text());
    } catch (...) {
        SetBusy(false);
        m_btnBind->setEnabled(true);
        throw;
    }
    m_btnBind->setEnabled(true);
    if (!registered) {
        // After a failed registration, ForgetMissingQueue is called with the service and drivers
        // before the failure notice.
        ForgetMissingQueue(*m_Links.Service, *m_Links.Drivers);
        SetBusy(false);
        ShowNotice(QStringLiteral("添加云打印机失败！"), QStringLiteral("出错了"), 0);
        return;
    }
    AfterRegistration(record);
}

void TBindPage::AfterRegistration(const TTPrinterInfo& record, bool clearFields) {
    // A type 1 printer's queue exists already, so the bind finishes here.
    if (record.printer_type == 1) {
        SetBusy(false);
        ShowNotice(QStringLiteral("绑定打印机成功。"), QStringLiteral("提示"), 0);
        FinishBind(clearFields);
        return;
    }
    // For type 0 a driver instance is still made; the bind finishes either way, with a notice of
    // success or of failure.
    RunTool_AddAndBingPrintDriverInstance(record, [this, clearFields](bool ok) {
        SetBusy(false);
        if (ok)
            ShowNotice(QStringLiteral("绑定云打印机成功。"), QStringLiteral("提示"), 0);
        else
            ShowNotice(QStringLiteral("添加打印驱动失败，请在“未安装云驱动”页面中重新安装打印驱动！"),
                       QStringLiteral("出错了"), 0);
        FinishBind(clearFields);
    });
}

void TBindPage::FinishBind(bool clearFields) {
    // Fields are cleared only after a bind typed in by hand; the search path passes false.
    if (clearFields)
        for (QLineEdit* e : {m_edtSN, m_edtCheckCode, m_edtName})
            e->clear();
    if (ShowInstalledPrinters)
        ShowInstalledPrinters();
}

void TBindPage::lblSearchPrinterClick() {
    if (m_Busy || !m_SearchWindow || !m_Overlay || !m_Links.Service || !m_Links.Catalogue || !m_Links.Drivers)
        return;
    // The search window reads bound printers and driver availability through these callbacks,
    // which keep their own copies of the link pointers.
    m_SearchWindow->Printers = [service = m_Links.Service] { return service->Printers(); };
    m_SearchWindow->HasDriver = [catalogue = m_Links.Catalogue](const QString& sn) {
        return !catalogue->GetDriverNameFromSN(sn).isEmpty();
    };
    m_Overlay->m_ParentForm = m_Cover;
    m_Overlay->m_Form = m_SearchWindow;
    // Shows the search window inside the overlay and stops when it is not accepted.
    if (m_Overlay->exec() != QDialog::Accepted)
        return;
    TTPrinterInfo record = m_SearchWindow->PrinterInfo;
    // The search result is marked with type 0 and a device type id of -1 before the model query.
    record.ServerPrinterInfo.DeviceTypeId = -1;
    record.printer_type = 0;
    SetBusy(true);
    // The model is asked on the worker; registration files the answer.
    RunStep<TTPrinterInfo>(
        [service = m_Links.Service, record]() mutable {
            // The query fills in the copy on the worker; that copy is returned for registration.
            service->QueryModel(record);
            return record;
        },
        [this](TTPrinterInfo record) {
            bool registered = false;
            try {
                // Registered with the record's own model information and its queue name as the
                // printer name.
                registered = Register(*m_Links.Service, record, record.ServerPrinterInfo,
                                      record.DestPrintDriverInstance);
            } catch (...) {
                SetBusy(false);
                throw;
            }
            if (!registered) {
                ForgetMissingQueue(*m_Links.Service, *m_Links.Drivers);
                SetBusy(false);
                ShowNotice(QStringLiteral("添加云打印机失败！"), QStringLiteral("出错了"), 0);
                return;
            }
            AfterRegistration(record, false);
        });
}

// ----------------------------------------------------------------------- driver instance

void TBindPage::RunTool_AddAndBingPrintDriverInstance(const TTPrinterInfo& printer,
                                                      std::function<void(bool)> done) {
    // Missing links count as failure at once.
    if (!m_Links.Service || !m_Links.Drivers) {
        done(false);
        return;
    }
    TTPrinterInfo p = printer;
    bool serviceDriver = false;
    try {
        // Prepared on the main thread. On an exception the error is reported through Raised and
        // `done` is not called.
        serviceDriver = PrepareDriverInstance(p);
    } catch (const std::exception& e) {
        Raised(QString::fromUtf8(e.what()));
        return;
    }
    // Kept busy, or made busy, for the whole instance creation.
    SetBusy(true);
    auto make = [this, done](const TTPrinterInfo& p) {
        RunStep<TDriverInstanceOutcome>([service = m_Links.Service, drivers = m_Links.Drivers,
                                         p] { return MakeDriverInstance(*service, *drivers, p); },
                                        [this, done](TDriverInstanceOutcome out) {
                                            // A notice from the step is shown and counts as
                                            // failure; a plain failure gives no notice.
                                            if (!out.notice.isEmpty()) {
                                                SetBusy(false);
                                                ShowNotice(out.notice, QStringLiteral("出错了"), 0);
                                                done(false);
                                                return;
                                            }
                                            if (!out.ok) {
                                                SetBusy(false);
                                                done(false);
                                                return;
                                            }
                                            ShowNotice(QStringLiteral("正在安装打印驱动，请稍候。"),
                                                       QStringLiteral("正在操作"), -1);
                                            if (ShowInstalledPrinters)
                                                ShowInstalledPrinters();
                                            // The config is saved later, not at once; see
                                            // _DelaySaveConfig.
                                            _DelaySaveConfig();
                                            SetBusy(false);
                                            done(true);
                                        });
    };
    if (!serviceDriver) {
        make(p);
        return;
    }
    // With a service driver, the SN that the driver window expects is looked up first, and the
    // window runs as type 1.
    RunStep<QString>([sn = p.SN] { return ServiceDriverSN(sn); },
                     [this, p, make, done](QString windowSN) mutable {
                         TTPrinterInfo pinfo = p;
                         pinfo.SN = windowSN;
                         pinfo.printer_type = 1;
                         if (!RunDriverWindow(pinfo)) {
                             SetBusy(false);
                             done(false);
                             return;
                         }
                         // The window's driver and queue replace the prepared ones before the
                         // instance is made.
                         p.DestPrintDriver = pinfo.DestPrintDriver;
                         p.DestPrintDriverInstance = pinfo.DestPrintDriverInstance;
                         p.printer_type = 1;
                         make(p);
                     });
}

// The record learned its queue a moment ago; it is saved once the printing system settled.
void TBindPage::_DelaySaveConfig() {
    // The page is the timer's context, so the save does not run after the page is gone.
    QTimer::singleShot(Timing::Scaled(kSaveDelay), this, [this] {
        if (m_Links.Service)
            m_Links.Service->SaveConfig();
    });
}
