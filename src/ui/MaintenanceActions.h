#pragma once

#include <QObject>
#include <QPointer>

class QWidget;
class TForm_Password;
class TFormAdminConfig;
class TFormFuncTest;
class TFormMQTTTest;

// The hidden gestures of the main window that open the maintenance windows: from the sixth
// Ctrl + Shift double click on the logo the function-test window (behind the password), from
// the sixth Ctrl double click on the product name the MQTT test window, from the sixth
// Ctrl + Shift double click on the version the administration window (behind the password).
// A Shift double click on the product name raises a test exception.
class TMaintenanceActions : public QObject {
public:
    static constexpr int kClicksNeeded = 6;

    TMaintenanceActions(TForm_Password* password, TFormFuncTest* funcTest, TFormMQTTTest* mqttTest,
                        TFormAdminConfig* admin, QObject* parent = nullptr);

    void Watch(QWidget* logo, QWidget* productName, QWidget* version);

    int m_LogoClicks = 0;
    int m_ProductClicks = 0;
    int m_VersionClicks = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static void ShowWindow(QWidget* w);

    QPointer<TForm_Password> m_Password;
    QPointer<TFormFuncTest> m_FuncTest;
    QPointer<TFormMQTTTest> m_MqttTest;
    QPointer<TFormAdminConfig> m_Admin;
    QPointer<QWidget> m_Logo, m_Product, m_Version;
};
