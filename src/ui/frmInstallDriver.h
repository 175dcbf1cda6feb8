#pragma once

#include <memory>

#include <QTimer>

#include "domain/PrinterInfo.h"
#include "domain/ServiceRecords.h"
#include "maintenance/Lib_FileDownload_T.h"
#include "ui/BackgroundTask.h"
#include "ui/frmSmallForms.h"

class QLabel;
class QProgressBar;
class QPushButton;

// Fetches a driver package and unpacks it; for a driver of the driver service (type 1) also
// installs it and creates the printer. The caller fills `pinfo` and shows the window modally:
// Accepted when `Driver_Instance` is set at closing (then read pinfo.DestPrintDriverInstance
// and pinfo.DestPrintDriver), Rejected otherwise. The query, the download, the unpacking and
// the installation run on workers; the window can be closed at any time except while a driver
// is being installed (a half-made printer would be left behind). Created once and reused.
class TFormTransparentBG;

class TFormInstallDriver : public TFormBase2 {
    Q_OBJECT
public:
    explicit TFormInstallDriver(QWidget* parent = nullptr);
    ~TFormInstallDriver() override;

    // Runs the window over `overlay`, which covers `parent`, for `printer`; on return `printer`
    // holds the driver and the printer the window chose. True when it ended with OK.
    bool RunFor(TFormTransparentBG& overlay, QWidget* parent, TTPrinterInfo& printer);

    TTPrinterInfo pinfo;
    TServer_DriverInfo m_driver_info;
    QString Driver_Instance;
    std::unique_ptr<TFileDownLoad2_T> m_download_T;

    QLabel* InstallTitle() const { return lbl01_InstallTitle; }
    QProgressBar* Progress() const { return pb01; }
    QLabel* InstallInfo() const { return lbl02_InstallInfo; }
    QPushButton* CloseButton2() const { return btnClose; }
    const QTimer& CloseTimer() const { return tmr_close; }
    // A query, an unpack or an installation is running.
    bool Busy() const { return m_Step.Busy(); }

    // The download's progress as the window shows it (bar from 10 to 100 of 200).
    void OnDownloadProgress(quint64 cur, quint64 total);

    void done(int r) override;
    void reject() override;

protected:
    void showEvent(QShowEvent* e) override;

private:
    void StartWork(unsigned run);
    void StartDownload(const QString& url, bool fromService);
    void OnServiceDriverDownloaded(unsigned run);
    void OnCatalogueDownloaded(unsigned run);
    void OnDownloadFailed(int reason);
    void SetInfo(const QString& text, bool error = false);
    void StopDownload();
    void SetInstalling(bool installing);

    QLabel* lbl01_InstallTitle;
    QProgressBar* pb01;
    QLabel* lbl02_InstallInfo;
    QPushButton* btnClose;
    QTimer tmr_close;
    TBackgroundTask m_Step;
    unsigned m_Run = 0; // one per showing: results of an earlier showing are dropped
    bool m_Installing = false;
};
