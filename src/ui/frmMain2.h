#pragma once

#include <functional>
#include <vector>

#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include "domain/PrinterInfo.h"
#include "ui/BackgroundTask.h"
#include "ui/MainWindowLinks.h"

class QLabel;
class QMenu;
class QPushButton;
class QAction;
class QScrollArea;
class QStackedWidget;
class QSystemTrayIcon;
class TFormMessageBoxL;
class TFormTransparentBG;
class TFramePrinterInfo;
class TNavEntry;
class TBindPage;
class TAboutPage;
class TADStrip;
class TDropPrint;
class TFormAgreement;
class TFormInstallDriver;
class TFormSearchPrinter2;
class TFormPrinterSetting;
class TForm_Password;
class TFormAdminConfig;
class TFormFuncTest;
class TFormMQTTTest;
class TMaintenanceActions;
class TFormPrintJobInfo;

// The main window: printer cards, navigator, tray icon and menu, the close rules and the
// start-up step. Main thread only.
class TFormMain2 : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 900;
    static constexpr int kHeight = 600;
    static constexpr const char* kTitle = "Veradyne云打印";

    TFormMain2(TMainWindowLinks links, QStringList switches, QWidget* parent = nullptr);
    ~TFormMain2() override;

    // The dialogs ShowNotice uses (created by the program entry, owned elsewhere).
    void SetDialogs(TFormTransparentBG* overlay, TFormMessageBoxL* messageBox);
    // The driver and LAN search windows the bind page opens (created once by the program
    // entry); after SetDialogs.
    void SetBindWindows(TFormInstallDriver* driver, TFormSearchPrinter2* search);
    // The printer settings window of the cards' settings tool (created once by the program entry).
    void SetCardWindows(TFormPrinterSetting* settings);
    // The job lists, once the job manager exists.
    void SetJobManager(TJobManager* jobs) { m_Links.Jobs = jobs; }
    // The job details window a card opens (created once by the program entry); after SetDialogs.
    void SetJobDetailsWindow(TFormPrintJobInfo* details);
    // Shows the jobs of a printer over the dimming overlay.
    void ShowJobDetails(const QString& sn);
    // The agreement window the About page opens (created once by the program entry).
    void SetAgreementWindow(TFormAgreement* agreement);
    // The maintenance windows the hidden gestures open (created once by the program entry).
    void SetMaintenanceWindows(TForm_Password* password, TFormFuncTest* funcTest, TFormMQTTTest* mqttTest,
                               TFormAdminConfig* admin);

    bool m_bStartMinimizeProcess = false;
    std::vector<TFramePrinterInfo*> m_frm;
    bool m_ShowBingPrinter = true;
    std::vector<TTPrinterInfo> m_CloudPrinters;
    std::vector<TTPrinterInfo> m_PrinterInfos;
    int m_ActivePageIndex = 0;

    void SetActivePage(int Index);
    void UpdateColudPrinterInfo();
    void ShowCloudPrinters();
    // Selects the group with (true) or without driver instances and refreshes the list.
    void SelectGroup(bool withInstance);
    int ShowNotice(const QString& Text, const QString& Title, int Kind);
    void OnChanged_PrinterStatusInfos(const QString& PrinterSN, int NetType, const QString& Text, int Code);
    void SetAutoRun(bool On);
    bool IsAutoRun() const;
    void RunTool(QWidget* Sender);

    // The card actions (CardActions.cpp). Spooler and service work runs on a worker; the window
    // stays responsive and asks its questions when the step answers. One action at a time.
    void RunTool_TestPrintText(const TTPrinterInfo& printer);
    void RunTool_PrinterSetting(const TTPrinterInfo& printer);
    void RunTool_DeleteCloudPrint(const TTPrinterInfo& printer);
    void RunTool_InstallPrintDriverInstance(const TTPrinterInfo& printer);
    void RunTool_DeletePrintDriverInstance(const TTPrinterInfo& printer);
    void RunTool_UpdatePrintDriver(const TTPrinterInfo& printer);
    // A card action (or the driver step of the bind page) is running.
    bool CardActionRunning() const;
    // The standard message box with the question icon, Yes and No (yesNo) or OK and Cancel, the
    // second button the default; true for Yes or OK. Tests replace it.
    std::function<bool(const QString& title, const QString& text, bool yesNo)> AskBox;
    // The standard message box with the error icon, title "提示"; tests replace it.
    std::function<void(const QString& text)> ShowErrorBox;
    // Errors raised by an action: logged at Fatal and shown by the application's handler.
    std::function<void(const QString& text)> ReportError;
    // Ctrl + double click on a card: the queue's jobs (1) or its document defaults (6).
    std::function<void(int action, const QString& queue)> OpenPrinterCommand;
    // After a burst of spooler changes (coalesced by the program entry): refreshes the printer
    // page when it is the page shown.
    void OnSystemPrintersRefreshed();
    // The card refresh of every sixtieth tick of the periodic timer.
    void OnPeriodicRefresh();

    // Tray and window rules.
    bool TrayAvailable() const;
    void OnTrayClick();
    void PrepareTrayMenu(bool ctrlHeld);
    void OnCloseButton(Qt::KeyboardModifiers modifiers);
    void HideToTray();
    void ShowFromTray();
    void StartupStep();
    // The manual check for a newer version (tray menu "检查更新").
    void CheckForUpdate();
    // A copied-data text from another program (through the per-user socket): an MQTT message
    // handed to the push channel, anything else only logged. Returns the answer for the sender.
    QString CopyDataMsg(const QString& text);
    // Agreement 0 (licence) or 1 (privacy policy) over the dimming overlay.
    void ShowAgreement(int id);

    // Parts, for the program entry and tests.
    QSystemTrayIcon* Tray() const { return m_Tray; }
    QMenu* TrayMenu() const { return m_TrayMenu; }
    QAction* RestartListenerAction() const { return m_actRestart; }
    QAction* UploadLogAction() const { return m_actUploadLog; }
    QAction* AutoRunAction() const { return m_actAutoRun; }
    QAction* ExitAction() const { return m_actExit; }
    QAction* CheckUpdateAction() const { return m_actCheckUpdate; }
    bool UpdateCheckRunning() const { return m_UpdateCheck.Busy(); }
    QPushButton* GroupLabel(int i) const { return i == 0 ? m_Group1 : m_Group2; }
    QWidget* GroupMarker() const { return m_Marker; }
    QPushButton* NoticeLabel() const { return m_Notice; }
    QWidget* CardList() const { return m_CardList; }
    QLabel* VersionLabel() const { return m_Version; }
    QLabel* LogoLabel() const { return m_Logo; }
    QLabel* ProductNameLabel() const { return m_ProductName; }
    TAboutPage* AboutPage() const { return m_AboutPage; }
    TMaintenanceActions* MaintenanceActions() const { return m_Maintenance; }
    TADStrip* ADStrip() const { return m_Strip; }
    // Null unless [Setting] DropPrintFile is 1.
    TDropPrint* DropPrint() const { return m_DropPrint; }
    TNavEntry* NavEntry(int page) const { return m_Nav[page]; }
    QWidget* NavWidget(int page) const;
    QStackedWidget* Pages() const { return m_Pages; }
    TBindPage* BindPage() const { return m_BindPage; }
    bool StartupTimerActive() const { return m_StartupTimer.isActive(); }
    int RefreshCount() const { return m_RefreshCount; }

protected:
    void showEvent(QShowEvent* e) override;
    void changeEvent(QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void BuildLeftColumn();
    void BuildTitleStrip();
    QWidget* BuildPrinterPage();
    void CreateCards();
    // The pages take the height the advertisement strip leaves.
    void LayoutPages(int stripHeight);
    void DoShowCloudPrinters();
    void ArmStartupStep();
    void FinishStartupStep(const QString& update);
    // Shows the upgrade window; true when the upgrade started and the program is ending.
    bool RunUpgradeWindow(bool force);
    void Quit();
    void InitCardActions();
    template <class R> void CardStep(std::function<R()> work, std::function<void(R)> done);
    void SetCardBusy(bool busy);
    // The driver window over the overlay; true when it ended with OK.
    bool RunDriverWindow(TTPrinterInfo& pinfo);

    TMainWindowLinks m_Links;
    QStringList m_Switches;
    bool m_Quitting = false;
    bool m_TrayMissingLogged = false;
    int m_RefreshCount = 0;

    QTimer m_StartupTimer;
    TBackgroundTask m_UpdateCheck;
    // A check asked for while the start-up query runs; it follows that query.
    bool m_CheckRequested = false;
    QPointer<TFormTransparentBG> m_Overlay;
    QPointer<TFormMessageBoxL> m_MessageBox;
    QPointer<TFormPrinterSetting> m_SettingWindow;
    QPointer<TFormInstallDriver> m_DriverWindow;
    TBackgroundTask m_CardStep;
    bool m_CardBusy = false;
    QPointer<TFormPrintJobInfo> m_JobDetails;
    QPointer<TFormAgreement> m_Agreement;

    TNavEntry* m_Nav[3] = {};
    QLabel* m_Logo = nullptr;
    QLabel* m_ProductName = nullptr;
    QLabel* m_Version = nullptr;
    QStackedWidget* m_Pages = nullptr;
    TBindPage* m_BindPage = nullptr;
    TAboutPage* m_AboutPage = nullptr;
    TMaintenanceActions* m_Maintenance = nullptr;
    TADStrip* m_Strip = nullptr;
    TDropPrint* m_DropPrint = nullptr;
    QPushButton* m_Group1 = nullptr;
    QPushButton* m_Group2 = nullptr;
    QWidget* m_Marker = nullptr;
    QPushButton* m_Notice = nullptr;
    QScrollArea* m_Scroll = nullptr;
    QWidget* m_ListHost = nullptr;
    QWidget* m_CardList = nullptr;

    QSystemTrayIcon* m_Tray = nullptr;
    QMenu* m_TrayMenu = nullptr;
    QAction* m_actRestart = nullptr;
    QAction* m_actUploadLog = nullptr;
    QAction* m_actAutoRun = nullptr;
    QAction* m_actExit = nullptr;
    QAction* m_actCheckUpdate = nullptr;
};
