#pragma once

#include <functional>
#include <vector>

#include <QDialog>

#include "base/Config.h"

class QCheckBox;
class QLineEdit;

// Switches of the program-folder settings file for support staff. Every change is written at
// once; filling the controls on showing writes nothing. Shown modally; created once.
class TFormAdminConfig : public QDialog {
    Q_OBJECT
public:
    explicit TFormAdminConfig(QWidget* parent = nullptr);

    // False while the controls are being filled.
    bool m_bInitOK = false;

    // Reports a change the settings file did not take; tests replace it.
    std::function<void(const QString& text)> ShowError;

    QCheckBox* CheckBoxFor(const SettingKey& key) const;
    const std::vector<QCheckBox*>& CheckBoxes() const { return m_Boxes; }
    QLineEdit* JobTimeOutEdit() const { return m_JobTimeOut; }

protected:
    void showEvent(QShowEvent* e) override;

private:
    void Fill();
    // False (and told) when the file did not take the value.
    bool Save(const SettingKey& key, const QString& value);

    std::vector<QCheckBox*> m_Boxes;
    std::vector<const SettingKey*> m_BoxKeys;
    QLineEdit* m_JobTimeOut;
};
