#pragma once

#include <functional>

#include <QDialog>

#include "base/Timing.h"

class QComboBox;
class QLineEdit;
class QPushButton;

// Guards the function-test and administration windows. The account and password come from the
// program-folder settings; with either empty no entry is accepted. Nothing about an entry is
// logged, right or wrong. Created once; main thread only.
class TForm_Password : public QDialog {
    Q_OBJECT
public:
    explicit TForm_Password(QWidget* parent = nullptr);

    // The clock of login_time; tests replace it.
    std::function<Timing::Clock::time_point()> Now = [] { return Timing::Clock::now(); };
    // The last successful entry; a day back after a failed or cancelled one.
    Timing::Clock::time_point login_time;

    // True without asking while the last successful entry is less than 30 minutes old;
    // otherwise the window asks (modally) and the answer decides.
    bool PassGate();
    bool RecentlyEntered() const;
    // Whether the texts match the settings, in a time that does not depend on where they differ.
    static bool Matches(const QString& account, const QString& password);

    QComboBox* AccountBox() const { return m_Account; }
    QLineEdit* PasswordEdit() const { return m_Password; }
    QPushButton* OkButton() const { return m_Ok; }
    QPushButton* CancelButton() const { return m_Cancel; }

    void reject() override;

protected:
    void showEvent(QShowEvent* e) override;

private:
    void OnOk();
    void Forget();

    QComboBox* m_Account;
    QLineEdit* m_Password;
    QPushButton* m_Ok;
    QPushButton* m_Cancel;
};
