#pragma once

#include <atomic>
#include <functional>
#include <vector>

#include <QWidget>

#include "domain/PrinterInfo.h"
#include "ui/BackgroundTask.h"

class QComboBox;
class QPlainTextEdit;
class QPushButton;

// Talks to an MQTT broker through the program's MQTT library for developers: connect,
// subscribe, and watch the state changes and messages. The library has one connection and one
// set of callbacks for the whole process, so connecting here replaces the status channel's
// connection and callbacks until that channel sets up its own again. Calls into the library run
// on a worker; its callbacks only add lines. Shown without modality; created once.
class TFormMQTTTest : public QWidget {
    Q_OBJECT
public:
    // `printers` names the SNs whose topics the topic list offers.
    explicit TFormMQTTTest(std::function<std::vector<TTPrinterInfo>()> printers = {},
                           QWidget* parent = nullptr);
    ~TFormMQTTTest() override;

    // Process-wide connection state: the connect call's result, then the library's reports.
    static int ConnectionState();

    // A box with the title "提示"; tests replace it.
    std::function<void(const QString& text)> ShowBox;

    QComboBox* BrokerBox() const { return m_Broker; }
    QComboBox* TopicBox() const { return m_Topic; }
    QPushButton* ConnectButton() const { return m_Connect; }
    QPushButton* DisconnectButton() const { return m_Disconnect; }
    QPushButton* SubscribeButton() const { return m_Subscribe; }
    QPushButton* UnsubscribeButton() const { return m_Unsubscribe; }
    QPlainTextEdit* StateView() const { return m_States; }
    QPlainTextEdit* MessageView() const { return m_Messages; }
    bool Busy() const { return m_Task.Busy(); }

protected:
    void showEvent(QShowEvent* e) override;

private:
    void OnConnect();
    void OnDisconnect();
    void OnSubscribe(bool subscribe);
    void SetBusy(bool busy);
    static void OnState(int state);
    static void OnMessage(const char* topic, const char* payload);
    static void AddLine(QPlainTextEdit* TFormMQTTTest::*view, const QString& text);

    std::function<std::vector<TTPrinterInfo>()> m_Printers;
    TBackgroundTask m_Task;
    QComboBox* m_Broker;
    QComboBox* m_Topic;
    QPushButton* m_Connect;
    QPushButton* m_Disconnect;
    QPushButton* m_Subscribe;
    QPushButton* m_Unsubscribe;
    QPlainTextEdit* m_States;
    QPlainTextEdit* m_Messages;
};
