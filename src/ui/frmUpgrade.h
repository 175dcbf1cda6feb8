#pragma once

#include <functional>
#include <memory>

#include <QTimer>

#include "maintenance/Lib_FileDownload_T.h"
#include "maintenance/Upgrade.h"
#include "ui/BackgroundTask.h"
#include "ui/frmSmallForms.h"

class QLabel;
class QProgressBar;
class QPushButton;

// Asks the service for a newer version, downloads its package and, once the package checks
// out, starts the upgrade helper: the window then ends with ResultRetry and the program must
// end. ResultCancel when the helper could not be copied; Rejected when simply closed. The
// query, the download and the unpacking run on workers.
class TFormUpgrade : public TFormBase2 {
    Q_OBJECT
public:
    static constexpr int ResultCancel = 2;
    static constexpr int ResultRetry = 4;

    explicit TFormUpgrade(QWidget* parent = nullptr);
    ~TFormUpgrade() override;

    bool m_ForceUpgrade = false;
    QString m_strFileURL;
    QString m_strLocalFile;
    std::unique_ptr<TFileDownLoad_T> m_DownloadThread;

    // Where the helper and launcher are copied from, and the program to start again (the
    // running program unless set).
    QString ProgramDir;
    QString MainProgram;
    // Shows an error the steps raise (a modal message box unless replaced).
    std::function<void(const QString& title, const QString& text)> ShowErrorBox;

    QLabel* Info() const { return lblInfo; }
    QPushButton* UpgradeButton() const { return btnUpgrade; }
    QProgressBar* Progress() const { return pb1; }
    bool Busy() const { return m_Step.Busy(); }

    void reject() override;

protected:
    void showEvent(QShowEvent* e) override;

private:
    void OnUpgradeClicked();
    void OnOffer(const Upgrade::TOffer& offer);
    void OnDownloaded();
    void StopDownload();
    void CloseSoon();

    QLabel* lblInfo;
    QPushButton* btnUpgrade;
    QProgressBar* pb1;
    QTimer tmr1;
    QTimer m_CloseTimer;
    TBackgroundTask m_Step;
    int m_Result = Rejected;
};
