#pragma once

#include <functional>

#include <QPointer>
#include <QWidget>

#include "app/BindPrinter.h"
#include "domain/PrinterInfo.h"
#include "ui/BackgroundTask.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class TCloudPrintService;
class TFormInstallDriver;
class TFormSearchPrinter2;
class TFormTransparentBG;
class TInboxDriverInfo;
class TPrintDriverManager;

// The main window's second page, "绑定打印机": SN, check code and name of a printer, checked
// while typed, then bound with the service, its driver fetched when needed and its print queue
// made. Service queries, downloads and driver installations run on workers; the page is
// disabled and shows that it is busy meanwhile. Main thread only.
class TBindPage : public QWidget {
    Q_OBJECT
public:
    struct Links {
        TCloudPrintService* Service = nullptr;
        TInboxDriverInfo* Catalogue = nullptr;
        TPrintDriverManager* Drivers = nullptr;
    };

    TBindPage(Links links, QWidget* parent = nullptr);
    ~TBindPage() override;

    // The driver window, the LAN search window and the overlay they are shown on, over `cover`
    // (created once by the program entry).
    void SetWindows(TFormInstallDriver* driver, TFormSearchPrinter2* search, TFormTransparentBG* overlay,
                    QWidget* cover);

    // State of the last SN lookup: 0 nothing special known, 1 the service supplies the model's
    // driver, -1 the lookup failed.
    int m_printer_type = 0;

    bool IsInputValid(bool showMessages);
    void SetStatus_AddCloudPrinter();
    void btnAddCloudPrinterClick();
    // Binding a printer chosen in the LAN search window.
    void lblSearchPrinterClick();
    // The driver-instance step of a registered printer (also the card's install action); `done`
    // learns whether the queue was made. Not called when the step raised an error (reported).
    void RunTool_AddAndBingPrintDriverInstance(const TTPrinterInfo& printer, std::function<void(bool)> done);
    void _DelaySaveConfig();

    // Selecting the printer page empties the fields and messages; selecting this page resets
    // the lookup state and refreshes the bind button.
    void Clear();
    void Activate();
    // A step is running on a worker or a window of the bind is open.
    bool Busy() const { return m_Busy; }

    // Set by the main window.
    std::function<int(const QString& text, const QString& title, int kind)> ShowNotice;
    // After a bind: to the printer page, the group with driver instances.
    std::function<void()> ShowInstalledPrinters;
    // The two hint lines show the group without driver instances.
    std::function<void()> OnHintClick;
    // The standard message box with the error icon; tests replace it.
    std::function<void(const QString& text)> ShowErrorBox;
    // Errors raised by a step: logged at Fatal and shown by the application's handler.
    std::function<void(const QString& text)> ReportError;

    QLineEdit* SNEdit() const { return m_edtSN; }
    QLineEdit* CheckCodeEdit() const { return m_edtCheckCode; }
    QLineEdit* NameEdit() const { return m_edtName; }
    QLabel* SNMessage() const { return m_lblSN; }
    QLabel* CheckCodeMessage() const { return m_lblCheckCode; }
    QLabel* NameMessage() const { return m_lblName; }
    QLabel* ErrorLabel() const { return m_lblError; }
    QLabel* HintLabel() const { return m_lblHint; }
    QPushButton* BindButton() const { return m_btnBind; }
    QPushButton* SearchLink() const { return m_lblSearchPrinter; }
    QProgressBar* BusyBar() const { return m_BusyBar; }
    // The bind button's face colour (ready #8958FF, not ready #D6C7F9).
    QColor BindButtonColour() const { return m_BindFace; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildControls();
    void LayOut();
    void OnSNLeave(std::function<void()> then = {});
    void OnCheckCodeLeave();
    void OnNameChange();
    bool FilterCheckCodeKey(QKeyEvent* e);
    void SetBusy(bool busy);
    BindPrinter::TInput Input() const;

    void BindChecked(const BindPrinter::TCheck& check);
    void BindCataloguePrinter(TTPrinterInfo record);
    void BindServerDriverPrinter(TTPrinterInfo record, const BindPrinter::TCheck& check);
    void Registration(TTPrinterInfo record, const BindPrinter::TModel& model);
    void AfterRegistration(const TTPrinterInfo& record, bool clearFields = true);
    void FinishBind(bool clearFields);
    // The driver window over the overlay; true when it ended with OK.
    bool RunDriverWindow(TTPrinterInfo& pinfo);
    void RemoveQueue(const QString& name);

    // A step on the worker; an exception it raises is reported on the main thread.
    template <class R> void RunStep(std::function<R()> work, std::function<void(R)> done);
    void Raised(const QString& text);

    Links m_Links;
    QPointer<TFormInstallDriver> m_DriverWindow;
    QPointer<TFormSearchPrinter2> m_SearchWindow;
    QPointer<TFormTransparentBG> m_Overlay;
    QPointer<QWidget> m_Cover;

    QLineEdit* m_edtSN;
    QLineEdit* m_edtCheckCode;
    QLineEdit* m_edtName;
    QLabel* m_lblSN;
    QLabel* m_lblCheckCode;
    QLabel* m_lblName;
    QLabel* m_lblError;
    QLabel* m_lblHeading;
    QLabel* m_lblHint;
    QPushButton* m_btnBind;
    QPushButton* m_lblSearchPrinter;
    QProgressBar* m_BusyBar;
    QColor m_BindFace;
    QPointer<QWidget> m_FocusBeforeBusy;

    TBackgroundTask m_Step;
    bool m_Busy = false;
    int m_CtrlDoubleClicks = 0;
};
