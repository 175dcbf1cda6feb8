/*
 * The printer settings dialog for one printer held in m_PrinterInfo, where the user renames its
 * driver instance, picks LAN or internet priority and ticks other printers of the same driver to
 * print together; the default paper is read but its controls stay hidden. Each showEvent reloads
 * everything from m_PrinterInfo: the paper list first, then the current paper from the default
 * devmode, then the name, the priority and the rebuilt team-work checkboxes. Priority and
 * team-work edits write into m_PrinterInfo at once. OK runs the rename and paper write through
 * m_Step, then updates the name, reports and accepts, while done refuses to close as long as
 * m_Step is busy.
 */
#include "ui/frmPrinterSetting.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>

#include "base/Lib_Log.h"
#include "base/NubiError.h"
#include "drivers/Lib_Printer.h"
#include "drivers/PrintDriverManager.h"
#include "platform/ISpooler.h"
#include "ui/ExceptionHandler.h"
#include "ui/FormHelpers.h"
#include "ui/PrinterPages.h"
#include "ui/frmMessageBoxL.h"

namespace {

// Upper bound on the paper numbers ReadPapers takes from the spooler; longer lists are truncated
// to this many.
constexpr int kMaxPapers = 16384;
// Window opacity while ShowMessage holds a modal box over it: 192/255, about 0.75.
constexpr double kTranslucent = 192.0 / 255.0;
// Dynamic property on each team-work checkbox holding its printer SN, read back by
// OnTeamWorkChanged.
const char* const kSnProperty = "teamWorkSN";

QLabel* Heading(const QString& text, QWidget* parent, const QRect& at) {
    auto* l = new QLabel(text, parent);
    l->setGeometry(at);
    l->setStyleSheet(QStringLiteral("color:#333333;font-size:15px;font-weight:bold;"));
    return l;
}

// Primary buttons get the purple fill and a grey disabled look; secondary ones are light grey with
// a purple focus border.
QPushButton* Button(const QString& text, QWidget* parent, bool primary) {
    auto* b = new QPushButton(text, parent);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(
        primary ? QStringLiteral("QPushButton{background:#8958FF;color:white;border:none;font-size:15px;}"
                                 "QPushButton:hover{background:#7235EA;}"
                                 "QPushButton:disabled{background:#CCCCCC;}"
                                 "QPushButton:focus{border:2px solid #333333;}")
                : QStringLiteral("QPushButton{background:#F2F2F2;color:#333333;border:none;font-size:14px;}"
                                 "QPushButton:hover{background:#E6E6E6;}"
                                 "QPushButton:focus{border:2px solid #8958FF;}"));
    return b;
}

// What OnOk's background step hands back. renameFailed is kept apart from !renamed because no
// rename is tried when the name is unchanged, and that case must report neither success nor
// failure.
struct OkResult {
    bool renamed = false;
    bool renameFailed = false;
    bool paperWritten = false;
    QString paperError;
};

} // namespace

TFormPrinterSetting::TFormPrinterSetting(QWidget* parent) : TFormBase2(parent, QSize(640, 500)) {
    SetTitle(QStringLiteral("打印机设置"));
    setWindowTitle(QStringLiteral("打印驱动设置"));
    // Default hooks; they are public members, so a caller can replace them. The bool picks
    // document defaults (title double click) or the properties page (the button).
    OpenPrinterPages = [](const QString& printer, bool documentDefaults) {
        PrinterPages::Open(printer,
                           documentDefaults ? PrinterPages::DocumentDefaults : PrinterPages::Properties);
    };
    ShowErrorBox = [this](const QString& text) { QMessageBox::critical(this, windowTitle(), text); };
    // Lets eventFilter catch a double click on the title.
    TitleLabel()->installEventFilter(this);
    QWidget* c = Content();

    auto* nameLabel = new QLabel(QStringLiteral("打印机名称"), c);
    nameLabel->setGeometry(40, 20, 90, 32);
    nameLabel->setStyleSheet(QStringLiteral("color:#333333;font-size:14px;"));
    edtPrintDriverInstance = new QLineEdit(c);
    edtPrintDriverInstance->setGeometry(130, 20, 290, 32);
    edtPrintDriverInstance->setMaxLength(20);
    edtPrintDriverInstance->setPlaceholderText(QStringLiteral("请输入新名字，长度不超过20位"));
    edtPrintDriverInstance->setToolTip(edtPrintDriverInstance->placeholderText());
    edtPrintDriverInstance->setAccessibleName(nameLabel->text());
    edtPrintDriverInstance->setAccessibleDescription(edtPrintDriverInstance->placeholderText());
    nameLabel->setBuddy(edtPrintDriverInstance);
    lblPrintDriverInstance = new QLabel(c);
    lblPrintDriverInstance->setGeometry(130, 54, 290, 20);
    lblPrintDriverInstance->setStyleSheet(QStringLiteral("color:#E02020;font-size:13px;"));
    btnProperties = Button(QStringLiteral("打开驱动属性页"), c, false);
    btnProperties->setGeometry(440, 20, 160, 32);

    lblPriority = Heading(QStringLiteral("打印网络优先设置"), c, QRect(40, 84, 300, 24));
    rb1 = new QRadioButton(QStringLiteral("优先局域网"), c);
    rb1->setGeometry(60, 114, 160, 26);
    rb2 = new QRadioButton(QStringLiteral("优先互联网"), c);
    rb2->setGeometry(240, 114, 160, 26);

    lblTeamWork = Heading(QStringLiteral("多机同打设置"), c, QRect(40, 152, 300, 24));
    lblTeamWork->setToolTip(QStringLiteral("一个任务同时发送到多个相同型号的打印机"));
    scrTeamWork = new QScrollArea(c);
    scrTeamWork->setGeometry(20, 182, 600, 150);
    scrTeamWork->setFrameShape(QFrame::NoFrame);
    scrTeamWork->setWidgetResizable(false);
    scrTeamWork->setAccessibleName(lblTeamWork->text());
    // Holder of the team-work panel; widgetResizable is off, so FillTeamWork sizes it to fit the
    // checkbox rows.
    auto* area = new QWidget;
    FormHelpers::SetColours(area, Qt::white);
    scrTeamWork->setWidget(area);
    pnlTeamWorking = new QWidget(area);
    auto* panelHeading =
        new QLabel(QStringLiteral("请勾选，发送打印任务时，你想要一起同时打印的打印机"), pnlTeamWorking);
    panelHeading->setGeometry(24, 0, 540, 26);
    panelHeading->setStyleSheet(QStringLiteral("color:#666666;font-size:13px;"));
    // Sits where pnlTeamWorking sits; FillTeamWork shows exactly one of the two.
    lblNoCandidates = new QLabel(QStringLiteral("暂未发现其他可用打印机"), area);
    lblNoCandidates->setGeometry(24, 0, 540, 26);
    lblNoCandidates->setStyleSheet(QStringLiteral("color:#999999;font-size:13px;"));

    // Filled for the program's own use; the user does not choose the paper here.
    lblPapers = new QLabel(QStringLiteral("默认纸张"), c);
    lblPapers->setGeometry(40, 340, 90, 28);
    cbbPapers = new QComboBox(c);
    cbbPapers->setGeometry(130, 340, 290, 28);
    cbbPapers->setAccessibleName(lblPapers->text());
    lblPapers->hide();
    cbbPapers->hide();

    btnOK = Button(QStringLiteral("确定"), c, true);
    btnOK->setGeometry(250, 364, 140, 40);
    btnOK->setDefault(true);

    connect(edtPrintDriverInstance, &QLineEdit::textChanged, this, &TFormPrinterSetting::OnNameChanged);
    connect(edtPrintDriverInstance, &QLineEdit::editingFinished, this, &TFormPrinterSetting::OnNameChanged);
    // toggled fires for the radio turned off too; only the one turned on writes, so a switch
    // stores one value.
    connect(rb1, &QRadioButton::toggled, this, [this](bool on) {
        if (on)
            m_PrinterInfo.JobTransmitAllocation = jtaEnternetPriority;
    });
    connect(rb2, &QRadioButton::toggled, this, [this](bool on) {
        if (on)
            m_PrinterInfo.JobTransmitAllocation = jtaInternetPriority;
    });
    connect(btnProperties, &QPushButton::clicked, this, [this] {
        if (OpenPrinterPages)
            OpenPrinterPages(m_PrinterInfo.DestPrintDriverInstance, false);
    });
    connect(btnOK, &QPushButton::clicked, this, &TFormPrinterSetting::OnOk);

    // FillTeamWork later splices the checkboxes into this chain between rb2 and btnOK.
    setTabOrder(edtPrintDriverInstance, btnProperties);
    setTabOrder(btnProperties, rb1);
    setTabOrder(rb1, rb2);
    setTabOrder(rb2, btnOK);
    setTabOrder(btnOK, CloseButton());
}

// Created on first use and reused for every later message.
TFormMessageBoxL* TFormPrinterSetting::MessageBox() {
    if (!m_MessageBox)
        m_MessageBox = new TFormMessageBoxL(this);
    return m_MessageBox;
}

void TFormPrinterSetting::showEvent(QShowEvent* e) {
    TFormBase2::showEvent(e);
    // The window is reused between showings, so result, opacity and enabled state from a previous
    // run are reset here.
    setResult(0);
    setWindowOpacity(1.0);
    FormHelpers::RoundControl(btnOK, 15, 15);
    FormHelpers::RoundControl(btnProperties, 15, 15);
    setEnabled(true);

    // Must come first: ReadCurrentPaper looks names up in m_SupportPapers and cbbPapers.
    ReadPapers();
    try {
        // Throws when the devmode names no paper field at all; the error is reported and the
        // window still opens with no paper selected.
        ReadCurrentPaper();
    } catch (const NubiError& err) {
        UnhandledException::Report(err.Message(), UnhandledException::CallStack());
    }

    edtPrintDriverInstance->setText(m_PrinterInfo.DestPrintDriverInstance);
    lblPrintDriverInstance->clear();
    btnOK->setEnabled(true);
    const bool internet = m_PrinterInfo.JobTransmitAllocation == jtaInternetPriority;
    (internet ? rb2 : rb1)->setChecked(true);
    lblPriority->setToolTip(QString::number(static_cast<int>(m_PrinterInfo.JobTransmitAllocation)));
    FillTeamWork();
    edtPrintDriverInstance->setFocus();
}

// Fills m_SupportPapers and the combo in the same order, so combo index i is m_SupportPapers[i];
// if the printer cannot be opened both stay empty and an error box is shown.
void TFormPrinterSetting::ReadPapers() {
    m_SupportPapers.clear();
    cbbPapers->clear();
    const QString name = m_PrinterInfo.DestPrintDriverInstance;
    ISpooler& spooler = Spooler();
    if (name.isEmpty() || !spooler.GetPrinter(name)) {
        ShowErrorBox(QStringLiteral("打开打印驱动实例失败，不能获取纸张信息！"));
        return;
    }
    const std::vector<SpoolerForm> forms = spooler.EnumForms(name);
    std::vector<int> numbers = spooler.SupportedPapers(name);
    if (numbers.size() > static_cast<size_t>(kMaxPapers))
        numbers.resize(kMaxPapers);
    for (const int no : numbers) {
        TTPaperInfo paper;
        paper.No = no;
        // Form k of the spooler's list is paper number k + 1; sizes come in thousandths of a mm.
        if (no >= 1 && static_cast<size_t>(no) <= forms.size()) {
            const SpoolerForm& form = forms[static_cast<size_t>(no - 1)];
            paper.Flags = form.flags;
            paper.Name = form.name;
            // Thousandths divided by 100 give tenths of a mm: a 210000 × 297000 form becomes 2100
            // × 2970. This is the unit ReadCurrentPaper matches against and WritePaper writes
            // back.
            paper.Size = QSize(form.width / 100, form.height / 100);
        }
        m_SupportPapers.push_back(paper);
        cbbPapers->addItem(paper.Name);
    }
}

// Picks the current paper from the first field the devmode marks, in the order form name, paper
// number, then width with length. m_OriginPaperIndex is -1 when nothing matches; OnOk compares the
// combo index against it to see whether the paper changed.
void TFormPrinterSetting::ReadCurrentPaper() {
    m_OriginPaperIndex = -1;
    const QString name = m_PrinterInfo.DestPrintDriverInstance;
    ISpooler& spooler = Spooler();
    if (name.isEmpty() || !spooler.GetPrinter(name)) {
        ShowErrorBox(QStringLiteral("打开打印驱动实例失败，不能获取默认纸张！"));
        return;
    }
    const std::optional<SpoolerDevMode> dm = spooler.GetDefaultDevMode(name);
    if (!dm) {
        TLog::Warn(QStringLiteral("获取Devmode值失败：%1").arg(SpoolerLastErrorText()));
        return;
    }
    QString current;
    if (dm->fields & SpoolerDevMode::kFormName) {
        TLog::Warn(QStringLiteral("DM指定根据FormName判定。"));
        current = dm->formName;
    } else if (dm->fields & SpoolerDevMode::kPaperSize) {
        TLog::Warn(QStringLiteral("DM指定根据PaperSize判定。"));
        for (const TTPaperInfo& p : m_SupportPapers)
            if (p.No == dm->paperSize) {
                current = p.Name;
                break;
            }
    } else if ((dm->fields & SpoolerDevMode::kPaperWidth) && (dm->fields & SpoolerDevMode::kPaperLength)) {
        TLog::Warn(QStringLiteral("DM指定根据PaperWidth和PaperLength判定。"));
        for (const TTPaperInfo& p : m_SupportPapers)
            if (std::abs(p.Size.width() - dm->paperWidth) <= 2 &&
                std::abs(p.Size.height() - dm->paperLength) <= 2) {
                current = p.Name;
                break;
            }
    } else {
        // Leaves m_OriginPaperIndex at -1 and the combo untouched; showEvent catches this.
        throw NubiError(QStringLiteral("获取纸张信息出错，DM值没有指定任何纸张标志信息：%1")
                            .arg(QString::number(dm->fields, 16).toUpper()));
    }
    // findText gives -1 for a name not in the list, and setCurrentIndex(-1) clears the selection.
    m_OriginPaperIndex = current.isEmpty() ? -1 : cbbPapers->findText(current);
    cbbPapers->setCurrentIndex(m_OriginPaperIndex);
}

// Candidates are other printers with an instance name, the same driver and a different SN. The
// saved TeamWorkSN list is then trimmed to entries that are still candidates.
void TFormPrinterSetting::FillTeamWork() {
    ClearTeamWork();
    m_TeamWorkSN_Available.clear();
    m_TeamWorkName_Available.clear();
    // With no Printers hook set there are no candidates and only the empty-state label shows.
    const std::vector<TTPrinterInfo> printers = Printers ? Printers() : std::vector<TTPrinterInfo>{};
    for (const TTPrinterInfo& p : printers) {
        if (p.DestPrintDriverInstance.isEmpty() || p.DestPrintDriver != m_PrinterInfo.DestPrintDriver ||
            p.SN == m_PrinterInfo.SN)
            continue;
        m_TeamWorkSN_Available << p.SN;
        m_TeamWorkName_Available << p.DestPrintDriverInstance;
    }
    m_TeamWorkingSN = m_PrinterInfo.TeamWorkSN.split(QLatin1Char(','));
    // Runs backwards so removeAt does not shift entries not yet checked. An empty TeamWorkSN
    // splits into one empty entry, which fails the length 10 or 11 test and is dropped.
    for (qsizetype i = m_TeamWorkingSN.size() - 1; i >= 0; --i) {
        const QString& sn = m_TeamWorkingSN[i];
        if ((sn.size() != 10 && sn.size() != 11) || !m_TeamWorkSN_Available.contains(sn))
            m_TeamWorkingSN.removeAt(i);
    }

    const int n = static_cast<int>(m_TeamWorkSN_Available.size());
    lblNoCandidates->setVisible(n == 0);
    pnlTeamWorking->setVisible(n > 0);
    // Two columns of 30 px rows under a 30 px heading: n = 3 gives (4 / 2) × 30 + 30 = 90. Boxes
    // then sit at y = 34 for i = 0 and 1, and at y = 64 for i = 2.
    const int height = n == 0 ? 30 : (n + 1) / 2 * 30 + 30;
    pnlTeamWorking->setGeometry(0, 0, 580, height);
    scrTeamWork->widget()->resize(580, height);
    QWidget* previous = rb2;
    for (int i = 0; i < n; ++i) {
        const int x = i % 2 == 0 ? 48 : 320;
        const int y = i / 2 * 30 + 34;
        const QString sn = m_TeamWorkSN_Available[i];
        const QString text = m_TeamWorkName_Available[i] + QLatin1Char('(') + sn + QLatin1Char(')');
        auto* box = new QCheckBox(pnlTeamWorking);
        box->setGeometry(x, y, 18, 20);
        box->setChecked(m_TeamWorkingSN.contains(sn));
        box->setProperty(kSnProperty, sn);
        box->setAccessibleName(text);
        auto* label = new QLabel(text, pnlTeamWorking);
        label->setGeometry(x + 18, y - 2, 240, 24);
        QFont font(QStringLiteral("微软雅黑"));
        font.setPointSize(11);
        label->setFont(font);
        label->setStyleSheet(QStringLiteral("color:#333333;"));
        label->setCursor(Qt::PointingHandCursor);
        // A click on the name toggles its checkbox through eventFilter, which finds the box by the
        // label's position in m_LBL_TeamWork.
        label->installEventFilter(this);
        connect(box, &QCheckBox::toggled, this, [this, box](bool on) { OnTeamWorkChanged(box, on); });
        box->show();
        label->show();
        setTabOrder(previous, box);
        previous = box;
        m_CB_TeamWork.push_back(box);
        m_LBL_TeamWork.push_back(label);
    }
    // Ends the chain at OK; with no candidates rb2 links straight to OK.
    setTabOrder(previous, btnOK);
}

// Both vectors are cleared together because eventFilter indexes them with the same i.
void TFormPrinterSetting::ClearTeamWork() {
    for (QCheckBox* box : m_CB_TeamWork)
        delete box;
    for (QLabel* label : m_LBL_TeamWork)
        delete label;
    m_CB_TeamWork.clear();
    m_LBL_TeamWork.clear();
}

// Joins the SNs with commas, then collapses doubled commas in two passes and trims one comma from
// each end. For example, "A,,,,B" becomes "A,,B" after the first pass and "A,B" after the second.
QString TFormPrinterSetting::JoinTeamWork(const QStringList& sns) {
    QString text = sns.join(QLatin1Char(','));
    for (int i = 0; i < 2; ++i)
        text.replace(QStringLiteral(",,"), QStringLiteral(","));
    if (text.startsWith(QLatin1Char(',')))
        text.remove(0, 1);
    if (text.endsWith(QLatin1Char(',')))
        text.chop(1);
    return text;
}

// Adds an SN at most once and removes every copy on untick. TeamWorkSN in m_PrinterInfo is
// rewritten at once, not on OK.
void TFormPrinterSetting::OnTeamWorkChanged(QCheckBox* box, bool checked) {
    const QString sn = box->property(kSnProperty).toString();
    if (checked) {
        if (!m_TeamWorkingSN.contains(sn))
            m_TeamWorkingSN << sn;
    } else {
        m_TeamWorkingSN.removeAll(sn);
    }
    m_PrinterInfo.TeamWorkSN = JoinTeamWork(m_TeamWorkingSN);
}

// The error label is cleared only when the box is empty, so "already used" stays until then. OK is
// disabled only for a non-empty name that differs from the current one and already exists.
void TFormPrinterSetting::OnNameChanged() {
    const QString text = edtPrintDriverInstance->text();
    if (text.isEmpty())
        lblPrintDriverInstance->clear();
    if (text != m_PrinterInfo.DestPrintDriverInstance && !text.isEmpty() && Lib_ExistPrinter(text)) {
        lblPrintDriverInstance->setText(QStringLiteral("该名称已被使用"));
        btnOK->setEnabled(false);
    } else {
        btnOK->setEnabled(true);
    }
}

int TFormPrinterSetting::ShowMessage(const QString& title, const QString& text) {
    TFormMessageBoxL* box = MessageBox();
    box->m_Flag = 0;
    box->m_Title = title;
    box->m_Context = text;
    box->Prepare();
    // Centres the box over this window and dims the window until the modal exec returns its
    // result.
    box->move(x() + (width() - box->width()) / 2, y() + (height() - box->height()) / 2);
    setWindowOpacity(kTranslucent);
    const int r = box->exec();
    setWindowOpacity(1.0);
    return r;
}

void TFormPrinterSetting::OnOk() {
    // Checked before trimming; a name of only spaces gets past here and is caught as empty after
    // the trim.
    if (edtPrintDriverInstance->text().isEmpty()) {
        lblPrintDriverInstance->setText(QStringLiteral("请输入新的名字"));
        return;
    }
    const QString newName = edtPrintDriverInstance->text().trimmed();
    edtPrintDriverInstance->setText(newName);
    if (newName.isEmpty()) {
        ShowMessage(QStringLiteral("出错了"),
                    QStringLiteral("输入的名字无效！\r\n名字不能超过20个字符，不能为空格！"));
        return;
    }

    // Renaming may take the configuration program (and elevation): the window waits, disabled.
    const QString oldName = m_PrinterInfo.DestPrintDriverInstance;
    // Everything the work step needs is captured by value, so the step reads none of the form's
    // widgets or members.
    const int paperIndex = cbbPapers->currentIndex();
    const bool paperChanged = paperIndex != m_OriginPaperIndex;
    const TTPaperInfo paper = paperIndex >= 0 && static_cast<size_t>(paperIndex) < m_SupportPapers.size()
                                  ? m_SupportPapers[paperIndex]
                                  : TTPaperInfo{};
    const QString sn = m_PrinterInfo.SN;
    setEnabled(false);
    m_Step.Run<OkResult>(
        this,
        [oldName, newName, paperIndex, paperChanged, paper, sn] {
            OkResult r;
            if (newName != oldName) {
                r.renamed = TPrintDriverManager::ChangePrinterName(oldName, newName);
                r.renameFailed = !r.renamed;
            }
            // Writes under newName, the instance's name after a successful rename; paperIndex -1
            // means there is no paper to write.
            if ((r.renamed || paperChanged) && paperIndex >= 0)
                r.paperWritten = WritePaper(newName, paper, &r.paperError);
            if (r.renamed || r.paperWritten)
                Lib_SetPrinterComment(newName, sn);
            return r;
        },
        [this, newName](OkResult r) {
            setEnabled(true);
            if (!r.paperError.isEmpty())
                ShowErrorBox(r.paperError);
            if (r.renamed)
                m_PrinterInfo.DestPrintDriverInstance = newName;
            if (r.renameFailed)
                ShowMessage(QStringLiteral("出错了"), QStringLiteral("打印机属性设置失败！"));
            if (r.renamed || r.paperWritten)
                ShowMessage(QStringLiteral("提示"), QStringLiteral("打印机属性设置成功。"));
            accept();
        });
}

// Rewrites the default devmode's paper. A paper with non-zero Flags is set by form name and paper
// number, otherwise by form name, width and length. *error is filled only when the devmode cannot
// be read; the other failures are only logged.
bool TFormPrinterSetting::WritePaper(const QString& printer, const TTPaperInfo& paper, QString* error) {
    ISpooler& spooler = Spooler();
    if (!spooler.GetPrinter(printer)) {
        TLog::Warn(QStringLiteral("GetPrinter 2失败，不能读取设置！%1").arg(SpoolerLastError()));
        return false;
    }
    std::optional<SpoolerDevMode> dm = spooler.GetDefaultDevMode(printer);
    if (!dm) {
        const QString text = QStringLiteral("获取DevMode失败，不能设置纸张！%1").arg(SpoolerLastError());
        TLog::Warn(text);
        if (error)
            *error = text;
        return false;
    }
    dm->formName = paper.Name;
    dm->paperLength = paper.Size.height();
    dm->paperWidth = paper.Size.width();
    dm->fields = SpoolerDevMode::kFormName | SpoolerDevMode::kPaperLength | SpoolerDevMode::kPaperWidth;
    if (paper.Flags != 0) {
        dm->fields = SpoolerDevMode::kFormName | SpoolerDevMode::kPaperSize;
        dm->paperSize = paper.No;
    }
    if (spooler.SetDefaultDevMode(printer, *dm)) {
        TLog::Trace(QStringLiteral("纸张设置成功。"));
        return true;
    }
    TLog::Warn(QStringLiteral("设置纸张失败！%1").arg(SpoolerLastError()));
    return false;
}

bool TFormPrinterSetting::eventFilter(QObject* watched, QEvent* event) {
    // A title double click opens document defaults; btnProperties opens the properties page
    // instead.
    if (event->type() == QEvent::MouseButtonDblClick && watched == TitleLabel()) {
        if (OpenPrinterPages)
            OpenPrinterPages(m_PrinterInfo.DestPrintDriverInstance, true);
        return true;
    }
    // A release on a team-work label toggles the checkbox at the same index, which fires
    // OnTeamWorkChanged.
    if (event->type() == QEvent::MouseButtonRelease) {
        for (size_t i = 0; i < m_LBL_TeamWork.size(); ++i)
            if (watched == m_LBL_TeamWork[i]) {
                m_CB_TeamWork[i]->toggle();
                return true;
            }
    }
    return TFormBase2::eventFilter(watched, event);
}

void TFormPrinterSetting::done(int r) {
    // A rename on its way finishes first; its answer closes the window.
    if (m_Step.Busy())
        return;
    TFormBase2::done(r);
    // The checkboxes are dropped on close; the next showEvent rebuilds them through FillTeamWork.
    ClearTeamWork();
}
