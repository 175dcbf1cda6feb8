#pragma once

#include <chrono>

#include <QDialog>
#include <QTimer>

class QLabel;
class QPushButton;

// The program's message dialog: kind 0 information (OK), 1 confirmation (OK and Cancel),
// -1 wait notice that closes itself with OK after its interval and cannot be closed earlier.
class TFormMessageBoxL : public QDialog {
    Q_OBJECT
public:
    static constexpr int ResultOK = 1;
    static constexpr int ResultCancel = 2;

    explicit TFormMessageBoxL(QWidget* parent = nullptr);

    int m_Flag = 0;
    QString m_Title;
    QString m_Context;

    // Interval of the wait notice (design milliseconds, scaled by the timing facility).
    void SetWaitTime(int ms);
    // Prepares the dialog for its kind and shows it modally. Throws NubiError
    // "请指定提示信息框的类型！" for a kind that does not exist.
    int exec() override;
    void done(int r) override;
    // Escape and other cancel requests; ignored while a wait notice runs.
    void reject() override;

    QPushButton* OkButton() const { return m_Ok; }
    QPushButton* CancelButton() const { return m_Cancel; }
    QPushButton* CloseButton() const { return m_Close; }
    QLabel* TextLabel() const { return m_Text; }
    QLabel* TitleLabel() const { return m_TitleLabel; }
    bool TimerActive() const { return m_Timer.isActive(); }

    // The preparation exec() does, on its own (checked before anything is shown).
    void Prepare();

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    QLabel* m_TitleLabel;
    QLabel* m_Text;
    QPushButton* m_Ok;
    QPushButton* m_Cancel;
    QPushButton* m_Close;
    QTimer m_Timer;
    std::chrono::milliseconds m_WaitTime{3000};
};
