#pragma once

#include <functional>
#include <vector>

#include <QStringList>

#include "domain/PrinterInfo.h"
#include "ui/BackgroundTask.h"
#include "ui/frmSmallForms.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QScrollArea;
class TFormMessageBoxL;

// One paper a printer supports; sizes in tenths of a millimetre.
struct TTPaperInfo {
    int Flags = 0; // the form's flags from the spooler; 0 for a user-defined form
    int No = 0;    // the paper number
    QString Name;
    QSize Size;
};

// The settings of one printer's system printer: its name, the network priority of its jobs,
// the printers that print a copy of each job (team work) and the driver's own pages. The caller
// copies the record into m_PrinterInfo and shows the window modally; after OK it takes
// JobTransmitAllocation and TeamWorkSN from m_PrinterInfo. The rename is done by the window,
// on a worker. Created once and reused.
class TFormPrinterSetting : public TFormBase2 {
    Q_OBJECT
public:
    explicit TFormPrinterSetting(QWidget* parent = nullptr);

    TTPrinterInfo m_PrinterInfo;
    std::vector<TTPaperInfo> m_SupportPapers;
    int m_OriginPaperIndex = -1;
    QStringList m_TeamWorkSN_Available;
    QStringList m_TeamWorkName_Available;
    QStringList m_TeamWorkingSN;
    std::vector<QCheckBox*> m_CB_TeamWork;
    std::vector<QLabel*> m_LBL_TeamWork;

    // The registered printers, in registry order (the team-work candidates come from them).
    std::function<std::vector<TTPrinterInfo>()> Printers;
    // The printing system's pages of a printer: its properties, or (documentDefaults) its
    // default document settings.
    std::function<void(const QString& printer, bool documentDefaults)> OpenPrinterPages;
    // The standard error box; tests replace it.
    std::function<void(const QString& text)> ShowErrorBox;

    QLineEdit* NameEdit() const { return edtPrintDriverInstance; }
    QLabel* NameWarning() const { return lblPrintDriverInstance; }
    QPushButton* OkButton() const { return btnOK; }
    QPushButton* PropertiesButton() const { return btnProperties; }
    QRadioButton* LanFirst() const { return rb1; }
    QRadioButton* InternetFirst() const { return rb2; }
    QLabel* PriorityHeading() const { return lblPriority; }
    QLabel* NoCandidates() const { return lblNoCandidates; }
    QWidget* TeamWorkPanel() const { return pnlTeamWorking; }
    QComboBox* Papers() const { return cbbPapers; }
    TFormMessageBoxL* MessageBox();
    bool Busy() const { return m_Step.Busy(); }

    // Writes `paper` as the default paper of `printer`; true when stored. Worker-safe (it logs
    // and leaves the error text in `error` instead of showing it).
    static bool WritePaper(const QString& printer, const TTPaperInfo& paper, QString* error);
    // The team-work list of chosen SNs as it is stored.
    static QString JoinTeamWork(const QStringList& sns);

protected:
    void showEvent(QShowEvent* e) override;
    void done(int r) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ReadPapers();
    void ReadCurrentPaper();
    void FillTeamWork();
    void ClearTeamWork();
    void OnNameChanged();
    void OnTeamWorkChanged(QCheckBox* box, bool checked);
    void OnOk();
    int ShowMessage(const QString& title, const QString& text);

    QLineEdit* edtPrintDriverInstance;
    QLabel* lblPrintDriverInstance;
    QPushButton* btnProperties;
    QLabel* lblPriority;
    QRadioButton* rb1;
    QRadioButton* rb2;
    QLabel* lblTeamWork;
    QScrollArea* scrTeamWork;
    QWidget* pnlTeamWorking;
    QLabel* lblNoCandidates;
    QLabel* lblPapers;
    QComboBox* cbbPapers;
    QPushButton* btnOK;
    TFormMessageBoxL* m_MessageBox = nullptr;
    TBackgroundTask m_Step;
};
