#pragma once

#include <array>
#include <vector>

#include <QTimer>

#include "domain/JobInfo.h"
#include "ui/BackgroundTask.h"
#include "ui/MainWindowLinks.h"
#include "ui/frmSmallForms.h"

class QComboBox;
class QLabel;
class QPushButton;
class QTableWidget;
class TFormMessageBoxL;

// The job details window: the current and recent jobs of one cloud printer, ten a page, with a
// status filter and per-row print again, cancel and delete. Refreshes itself while open; reads
// only the page it shows from the job manager. Main thread only.
class TFormPrintJobInfo : public TFormBase2 {
    Q_OBJECT
public:
    static constexpr int kRows = 10;
    enum ViewType { vtAll = 0, vtSucceeded = 1, vtFailed = 2, vtQueue = 3 };
    enum Column {
        colID,
        colStatus,
        colDetail,
        colSize,
        colContent,
        colUploadTime,
        colPrintTime,
        colOperation
    };

    explicit TFormPrintJobInfo(TMainWindowLinks links, QWidget* parent = nullptr);
    ~TFormPrintJobInfo() override;

    // Set by the caller before showing.
    QString PrinterSN;

    int m_ViewJobType = vtAll;
    int m_CurrentPage = 0;
    int m_TotalPage = 0;
    // Entries after ordering and filtering; only the shown page is held (entry m_CurrentPage * 10 + r
    // is m_ViewJobs[r]).
    int m_ViewCount = 0;
    std::vector<TTJobInfo> m_ViewJobs;
    // Per row: "重打", "取消", "删除"; the tag property holds the entry index.
    std::array<QPushButton*, kRows> m_btnOperation1{}, m_btnOperation2{}, m_btnOperation3{};

    void LoadJobs();
    void ShowJobs();
    // `index` is the entry index a row button carries.
    void OnJobRePrint(int index);
    void OnJobCancel(int index);
    void OnJobRemove(int index);
    void SelectView(int viewType);
    void PreviousPage();
    void NextPage();
    // The Ctrl + double click on the filter's label.
    void OnFilterLabelCtrlDoubleClick();

    // "1023 B", "1 KB", "1.0 MB".
    static QString FormatSize(quint32 size);
    // The word of the status column and whether it is drawn red, blue or plain.
    enum class StatusLook { Plain, Red, Blue };
    static QString StatusWord(int status, StatusLook* look = nullptr);
    // "YY-MM-DD HH:MM:SS".
    static QString FormatTime(TDateTime t);

    // Parts, for tests.
    QTableWidget* Grid() const { return m_Grid; }
    QComboBox* Filter() const { return m_Filter; }
    QLabel* FilterLabel() const { return m_lblFilter; }
    QPushButton* PreviousButton() const { return m_btnPrev; }
    QPushButton* NextButton() const { return m_btnNext; }
    QLabel* PageCountLabel() const { return m_lblPages; }
    QLabel* PageLabel() const { return m_lblPage; }
    TFormMessageBoxL* MessageBox() const { return m_Box; }
    bool RefreshActive() const { return m_Refresh.isActive(); }
    bool RePrintRunning() const { return m_RePrint.Busy(); }
    // The balloon over a long status detail: its row (-1 when hidden) and text.
    int BalloonRow() const { return m_BalloonRow; }
    QString BalloonText() const { return m_BalloonText; }
    // The balloon for the viewport position `pos` of the grid (what a mouse move does).
    void HoverAt(QPoint pos);

protected:
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FillFilterList();
    bool QueueViewEnabled() const;
    int ShowMessage(int kind, const QString& title, const QString& text);
    const TTJobInfo* Entry(int index) const;
    void HideBalloon();

    TMainWindowLinks m_Links;
    bool m_RemoveEnabled = false;
    int m_CtrlDoubleClicks = 0;

    QLabel* m_lblFilter = nullptr;
    QComboBox* m_Filter = nullptr;
    QTableWidget* m_Grid = nullptr;
    QPushButton* m_btnPrev = nullptr;
    QPushButton* m_btnNext = nullptr;
    QLabel* m_lblPages = nullptr;
    QLabel* m_lblPage = nullptr;
    TFormMessageBoxL* m_Box = nullptr;
    QTimer m_Refresh;
    TBackgroundTask m_RePrint;
    int m_BalloonRow = -1;
    QString m_BalloonText;
};
