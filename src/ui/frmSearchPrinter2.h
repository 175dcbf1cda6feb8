#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QTimer>

#include "domain/PrinterInfo.h"
#include "ui/frmSmallForms.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTableWidget;
class TNetPrinterStatus_Lan;

// Searches the local network for printers that can be bound and lets the user pick one and
// name its print queue. Shown modally; OK (only through "确定") leaves the chosen printer in
// PrinterInfo with DestPrintDriverInstance set to the typed name. The window asks with a
// discovery object of its own, beside the LAN poller's. Created once and reused.
class TFormSearchPrinter2 : public TFormBase2 {
    Q_OBJECT
public:
    static constexpr int kProgressMax = 5000;

    explicit TFormSearchPrinter2(QWidget* parent = nullptr);
    ~TFormSearchPrinter2() override;

    std::vector<TTPrinterInfo> m_PrinterList;
    std::vector<QLineEdit*> m_edtPrinterNames;
    int m_Index = -1;
    TTPrinterInfo PrinterInfo;

    // The registered printers (their SNs are not offered again).
    std::function<std::vector<TTPrinterInfo>()> Printers;
    // Whether the driver catalogue names a driver for an SN.
    std::function<bool(const QString& sn)> HasDriver;
    // The older message dialog with a title and a text; tests replace it.
    std::function<void(const QString& title, const QString& text)> ShowMessage;

    QLabel* StatusLabel() const { return m_lblStatus; }
    QProgressBar* Progress() const { return m_Progress; }
    QTableWidget* Grid() const { return m_Grid; }
    QPushButton* SearchButton() const { return m_btnSearch; }
    QPushButton* OkButton() const { return m_btnOK; }
    bool Searching() const { return m_Searching; }

    void done(int r) override;

protected:
    void showEvent(QShowEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void OnSearchButton();
    void StopSearch();
    void OnCheckTimer();
    void RefreshGrid();
    void SelectRow(int row);
    void OnOk();
    void ClearList();

    QLabel* m_lblStatus;
    QProgressBar* m_Progress;
    QTableWidget* m_Grid;
    QPushButton* m_btnSearch;
    QPushButton* m_btnOK;
    QTimer m_tmrCheck;
    QTimer m_tmrStart;
    std::unique_ptr<TNetPrinterStatus_Lan> m_Lan;
    int m_CheckCount = 0;
    bool m_Searching = false;
    unsigned m_Run = 0; // one per search: a late second request of an earlier one is dropped
};
