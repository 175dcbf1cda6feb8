#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <QString>
#include <QWidget>

#include "cloud/AppInfo.h"
#include "domain/PrinterInfo.h"
#include "ui/BackgroundTask.h"
#include "ui/MainWindowLinks.h"

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class TNetPrinterStatus_Lan;

// Calls the cloud service and the printers directly, for support staff: each button sends one
// request and writes the answer as a new line of the output area. Service and printer calls run
// on a worker; answers are shown as plain text. Shown without modality; created once.
class TFormFuncTest : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTargetInternet = 0;
    static constexpr int kTargetLan = 1;
    static constexpr int kTargetPort = 2;

    explicit TFormFuncTest(TMainWindowLinks links, QWidget* parent = nullptr);
    ~TFormFuncTest() override;

    // Printers found by the LAN search.
    std::vector<TTPrinterInfo> m_PrinterInfoList;

    // Boxes of the window: a notice, and a Yes/No question; tests replace them.
    std::function<void(const QString& text)> ShowBox;
    std::function<bool(const QString& text)> Ask;
    // A file to read (`save` false) or to write; empty when none was chosen. Tests replace it.
    std::function<QString(bool save)> ChooseFile;

    // The button with this text (its accessible name).
    QPushButton* Button(const QString& text) const;
    QComboBox* ServiceBox() const { return m_Service; }
    QComboBox* SNBox() const { return m_SN; }
    QComboBox* TargetBox() const { return m_Target; }
    QComboBox* SendingBox() const { return m_Sending; }
    QLineEdit* OrderEdit() const { return m_Order; }
    QPlainTextEdit* Output() const { return m_Output; }
    QPlainTextEdit* Input() const { return m_Input; }
    bool Busy() const { return m_Task.Busy(); }

    // Puts the chosen service's credentials in force (when the settings name them).
    void ApplyService();
    // The job-ID prefix and the current time as "YYMMDDHHMMSSZZZ".
    QString MakeID() const;

protected:
    void showEvent(QShowEvent* e) override;

private:
    // What a call on the worker hands back to the window.
    struct CallResult {
        QString line;  // a new line of the output area
        QString box;   // a notice
        QString error; // a failure for the application exception handler
        QString input; // the new text of the input area, when setInput
        bool setInput = false;

        static CallResult Line(const QString& text) {
            CallResult r;
            r.line = text;
            return r;
        }
        static CallResult Box(const QString& text) {
            CallResult r;
            r.box = text;
            return r;
        }
        static CallResult Error(const QString& text) {
            CallResult r;
            r.error = text;
            return r;
        }
    };

    QPushButton* AddButton(const QString& text, std::function<void()> action);
    void AddLine(const QString& text);
    // Runs `work` on the worker and writes what it returns; the buttons wait meanwhile.
    void RunCall(std::function<CallResult()> work);
    QString ServiceBase() const;
    QString CurrentSN() const;
    bool CheckSN(const QString& sn);
    void ServiceGet(const QString& operation, TTRequestParamType rpt);
    void ServicePost(const QString& operation, TTRequestParamType rpt);
    void Print();
    void GetUpgradeInfo();
    void ParseJsonList();
    void SearchLan(bool oneOnly);
    void CollectLan();
    void LoadFileAsBase64();
    void SaveBase64AsFile();
    void CompressFile();
    void DecompressFile();
    void RenameDriver();
    // Uploads a chosen file to the test address: stepped (`stepped`) or through the transfer library.
    void UploadFile(bool stepped);

    TMainWindowLinks m_Links;
    TBackgroundTask m_Task;
    std::unique_ptr<TNetPrinterStatus_Lan> m_Lan;
    std::map<QString, QPushButton*> m_Buttons;
    QComboBox* m_Service;
    QComboBox* m_SN;
    QComboBox* m_Target;
    QComboBox* m_Sending;
    QLineEdit* m_Order;
    QPlainTextEdit* m_Output;
    QPlainTextEdit* m_Input;
};
