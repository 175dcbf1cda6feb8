/*
 * A test window for an MQTT client library. Its buttons connect, disconnect, subscribe and
 * unsubscribe; each call runs on m_Task's worker with all four buttons disabled, and most results
 * are shown in a message box. The library reports connection changes and messages through OnState
 * and OnMessage, which are registered as plain callbacks. They update global state and post
 * timestamped lines to the window that g_Window points at. The connection state lives in g_State
 * so the callbacks and the connect worker can both write it. g_StateReports keeps a late connect
 * result from overwriting a newer callback report.
 */
#include "ui/frmMQTTTest.h"

#include <mutex>

#include <QComboBox>
#include <QDateTime>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "base/AnsiCodec.h"
#include "base/Config.h"
#include "base/MainThread.h"
#include "platform/MqttClient.h"
#include "ui/FormHelpers.h"

namespace {

constexpr int kDefaultPort = 1883;

// Starts as not connected and is written only by OnState and by the connect worker in OnConnect.
std::atomic<int> g_State{MqttClient::kNotConnected};
// Connecting reports its state both by its return value and through the callback, which the
// library may call before the connect call returns: the value returned must not overwrite a
// state the callback reported meanwhile.
std::mutex g_StateLock;
// Number of OnState reports so far; OnConnect compares it before and after its connect call.
unsigned g_StateReports = 0;
// The window the library's callbacks report to; main thread only.
QPointer<TFormMQTTTest> g_Window;

// Codes without a text of their own are shown as the bare number.
QString StateText(int state) {
    switch (state) {
    case MqttClient::kReconnectFailed:
        return QStringLiteral("重新连接失败");
    case MqttClient::kNotConnected:
        return QStringLiteral("尚未连接");
    case MqttClient::kConnected:
        return QStringLiteral("已连接");
    }
    return QString::number(state);
}

// "host" or "host:port".
void SplitBroker(const QString& text, QString& host, int& port) {
    host = text.trimmed();
    port = kDefaultPort;
    const qsizetype colon = host.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        return;
    bool ok = false;
    const int p = host.mid(colon + 1).toInt(&ok);
    if (ok && p > 0 && p < 65536) {
        port = p;
        host.truncate(colon);
    }
}

QPushButton* Button(QWidget* parent, const QString& text) {
    auto* b = new QPushButton(text, parent);
    // Keeps the button from becoming the default button when it gets focus.
    b->setAutoDefault(false);
    return b;
}

} // namespace

TFormMQTTTest::TFormMQTTTest(std::function<std::vector<TTPrinterInfo>()> printers, QWidget* parent)
    : QWidget(parent, Qt::Window), m_Printers(std::move(printers)) {
    setWindowTitle(QStringLiteral("MQTT测试"));
    // Callbacks report to the most recently constructed window; the QPointer turns null once that
    // window is destroyed.
    g_Window = this;

    m_Broker = new QComboBox(this);
    m_Broker->setEditable(true);
    m_Broker->addItem(QStringLiteral("127.0.0.1"));
    if (const QString broker = Setting(Keys::MqttTestBroker); !broker.isEmpty())
        m_Broker->addItem(broker);
    m_Topic = new QComboBox(this);
    m_Topic->setEditable(true);
    for (QComboBox* box : {m_Broker, m_Topic}) {
        box->setMinimumWidth(280);
        // Typed text is used as it stands and is not added to the list.
        box->setInsertPolicy(QComboBox::NoInsert);
    }
    m_Broker->setAccessibleName(QStringLiteral("服务器"));
    m_Broker->lineEdit()->setAccessibleName(QStringLiteral("服务器"));
    m_Topic->setAccessibleName(QStringLiteral("主题"));
    m_Topic->lineEdit()->setAccessibleName(QStringLiteral("主题"));
    auto* brokerLabel = new QLabel(QStringLiteral("服务器："), this);
    brokerLabel->setBuddy(m_Broker);
    auto* topicLabel = new QLabel(QStringLiteral("主题："), this);
    topicLabel->setBuddy(m_Topic);

    m_Connect = Button(this, QStringLiteral("连接"));
    m_Disconnect = Button(this, QStringLiteral("断开连接"));
    m_Subscribe = Button(this, QStringLiteral("订阅"));
    m_Unsubscribe = Button(this, QStringLiteral("退订"));
    connect(m_Connect, &QPushButton::clicked, this, [this] { OnConnect(); });
    connect(m_Disconnect, &QPushButton::clicked, this, [this] { OnDisconnect(); });
    connect(m_Subscribe, &QPushButton::clicked, this, [this] { OnSubscribe(true); });
    connect(m_Unsubscribe, &QPushButton::clicked, this, [this] { OnSubscribe(false); });

    m_States = new QPlainTextEdit(this);
    m_Messages = new QPlainTextEdit(this);
    m_States->setAccessibleName(QStringLiteral("连接状态"));
    m_Messages->setAccessibleName(QStringLiteral("收到的消息"));
    for (QPlainTextEdit* view : {m_States, m_Messages}) {
        view->setReadOnly(true);
        view->setTabChangesFocus(true);
    }

    auto* form = new QFormLayout;
    form->addRow(brokerLabel, m_Broker);
    form->addRow(topicLabel, m_Topic);
    auto* buttons = new QHBoxLayout;
    for (QPushButton* b : {m_Connect, m_Disconnect, m_Subscribe, m_Unsubscribe})
        buttons->addWidget(b);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);
    for (QPlainTextEdit* view : {m_States, m_Messages}) {
        auto* caption = new QLabel(view->accessibleName() + QStringLiteral("："), this);
        caption->setBuddy(view);
        layout->addWidget(caption);
        // The message view gets twice the stretch of the state view.
        layout->addWidget(view, view == m_States ? 1 : 2);
    }
    resize(560, 440);

    ShowBox = [this](const QString& text) {
        FormHelpers::PlainMessageBox(this, QMessageBox::Information, QStringLiteral("提示"), text);
    };
}

TFormMQTTTest::~TFormMQTTTest() = default;

// Reads the last value written by a callback or by the connect worker, without taking the lock.
int TFormMQTTTest::ConnectionState() {
    return g_State.load();
}

void TFormMQTTTest::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // Spontaneous shows, such as restoring a minimized window, keep the topic list and text
    // unchanged. So does a window built without a printer source.
    if (e->spontaneous() || !m_Printers)
        return;
    // The topics of the printers registered now; the second (the first printer's jobs) chosen.
    const QString typed = m_Topic->currentText();
    // The typed text is saved before clear() removes it. It comes back only when no printer is
    // registered, since each printer adds two topics.
    m_Topic->clear();
    for (const TTPrinterInfo& p : m_Printers())
        m_Topic->addItems({QStringLiteral("printer/") + p.SN, QStringLiteral("task/") + p.SN});
    if (m_Topic->count() > 1)
        m_Topic->setCurrentIndex(1);
    else
        m_Topic->setEditText(typed);
}

void TFormMQTTTest::SetBusy(bool busy) {
    for (QPushButton* b : {m_Connect, m_Disconnect, m_Subscribe, m_Unsubscribe})
        b->setEnabled(!busy);
}

void TFormMQTTTest::OnConnect() {
    // One call at a time; SetBusy also disables the buttons, and this check covers any other
    // caller.
    if (m_Task.Busy())
        return;
    QString host;
    int port = kDefaultPort;
    SplitBroker(m_Broker->currentText(), host, port);
    SetBusy(true);
    m_Task.Run<int>(
        this,
        [host, port] {
            // The callbacks are registered on the worker before every connect, including after a
            // disconnect has removed them.
            MQTT_SetCallback(MqttClient::kMessage, MqttClient::Callback(&TFormMQTTTest::OnMessage));
            MQTT_SetCallback(MqttClient::kConnectionState, MqttClient::Callback(&TFormMQTTTest::OnState));
            QByteArray user = AnsiCodec::FromUnicode(Setting(Keys::MqttTestUserName));
            QByteArray password = AnsiCodec::FromUnicode(Setting(Keys::MqttTestPassword));
            MQTT_SetOption(AnsiCodec::FromUnicode(host).constData(), port,
                           AnsiCodec::FromUnicode(Setting(Keys::MqttTestClientName)).constData(),
                           user.constData(), password.constData());
            password.fill('\0');
            user.fill('\0');
            // Example: the count is 3 at the snapshot. If OnState runs during MQTT_ConnectAsync,
            // the count becomes 4 and the returned value is dropped, keeping the callback's state.
            unsigned reports = 0;
            {
                std::lock_guard lock(g_StateLock);
                reports = g_StateReports;
            }
            const int result = MQTT_ConnectAsync();
            std::lock_guard lock(g_StateLock);
            if (g_StateReports == reports)
                g_State = result;
            return result;
        },
        [this, broker = m_Broker->currentText()](int result) {
            SetBusy(false);
            ShowBox(QStringLiteral("连接服务器(%1)已返回：%2").arg(broker, QString::number(result)));
        });
}

void TFormMQTTTest::OnDisconnect() {
    if (m_Task.Busy())
        return;
    SetBusy(true);
    m_Task.Run<int>(
        this,
        [] {
            // The callbacks are removed before disconnecting. g_State keeps its last value, since
            // only OnState and OnConnect write it.
            MQTT_SetCallback(MqttClient::kMessage, nullptr);
            MQTT_SetCallback(MqttClient::kConnectionState, nullptr);
            return MQTT_DisConnect();
        },
        [this](int) { SetBusy(false); });
}

void TFormMQTTTest::OnSubscribe(bool subscribe) {
    if (m_Task.Busy())
        return;
    // Subscribing needs the connected state; unsubscribing is attempted in any state.
    if (subscribe && g_State.load() != MqttClient::kConnected) {
        ShowBox(QStringLiteral("尚未建立连接！"));
        return;
    }
    SetBusy(true);
    m_Task.Run<int>(
        this,
        [subscribe, topic = AnsiCodec::FromUnicode(m_Topic->currentText())] {
            return subscribe ? MQTT_SubscribeTopic(topic.constData())
                             : MQTT_UnSubscribeTopic(topic.constData());
        },
        [this, subscribe](int result) {
            SetBusy(false);
            ShowBox(
                (subscribe ? QStringLiteral("订阅结果：%1") : QStringLiteral("退订结果：%1")).arg(result));
        });
}

// view is a pointer to member that selects m_States or m_Messages of whichever window g_Window
// points to when the line arrives.
void TFormMQTTTest::AddLine(QPlainTextEdit* TFormMQTTTest::*view, const QString& text) {
    // The texts are copied now: the library's are valid only during its call.
    QString line = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz ")) + text;
    // The line is posted to the main thread because g_Window is only used there. The timestamp is
    // the time of the report, not of the display.
    PostToMainThread([view, line = std::move(line)] {
        // Lines are dropped when no window exists.
        if (g_Window)
            (g_Window->*view)->appendPlainText(line);
    });
}

void TFormMQTTTest::OnState(int state) {
    {
        // The state and the report count change together under the same lock OnConnect checks them
        // under.
        std::lock_guard lock(g_StateLock);
        g_State = state;
        ++g_StateReports;
    }
    AddLine(&TFormMQTTTest::m_States, QStringLiteral("连接状态已改变：%1").arg(StateText(state)));
}

void TFormMQTTTest::OnMessage(const char* topic, const char* payload) {
    // A null topic or payload is shown as empty text.
    AddLine(&TFormMQTTTest::m_Messages, QStringLiteral("收到消息，主题：%1，内容：%2")
                                            .arg(AnsiCodec::ToUnicode(QByteArray(topic ? topic : "")),
                                                 AnsiCodec::ToUnicode(QByteArray(payload ? payload : ""))));
}
