/*
 * Drives the MQTT test window against a local Mosquitto broker through connect, subscribe, an
 * incoming message, unsubscribe and disconnect, and checks that its controls are named and
 * keyboard-reachable. The window gets one printer from its constructor callback and builds its
 * topic choices from that printer's SN; its message boxes are collected in `boxes` instead of
 * shown. TearDown clears both MQTT callbacks and then disconnects, so a later test starts with
 * neither.
 */
#include <QComboBox>
#include <QPlainTextEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include "AccessibleTree.h"
#include "base/Config.h"
#include "platform/MqttClient.h"
#include "support/MosquittoBroker.h"
#include "support/TestSupport.h"
#include "ui/frmMQTTTest.h"

using testsupport::WaitUntil;

namespace {

// Only the SN is set; the other fields keep their defaults.
TTPrinterInfo Printer(const QString& sn) {
    TTPrinterInfo p;
    p.SN = sn;
    return p;
}

class MqttTestWindow : public ::testing::Test {
protected:
    void SetUp() override {
        w.ShowBox = [this](const QString& text) { boxes << text; };
    }
    void TearDown() override {
        MQTT_SetCallback(MqttClient::kMessage, nullptr);
        MQTT_SetCallback(MqttClient::kConnectionState, nullptr);
        MQTT_DisConnect();
    }
    // Returns once the window is no longer busy, or false if that never happens within WaitUntil's
    // time limit.
    bool Click(QPushButton* b) {
        b->click();
        return WaitUntil([this] { return !w.Busy(); });
    }
    testsupport::TempFolders folders;
    // With SN NB20240001 the window offers "printer/NB20240001" first and selects
    // "task/NB20240001".
    TFormMQTTTest w{[] { return std::vector<TTPrinterInfo>{Printer(QStringLiteral("NB20240001"))}; }};
    QStringList boxes;
};

TEST_F(MqttTestWindow, ConnectsSubscribesShowsMessagesAndDisconnects) {
    testsupport::MosquittoBroker broker;
    ASSERT_TRUE(broker.Start());
    w.show();
    EXPECT_EQ(w.TopicBox()->currentText(), QStringLiteral("task/NB20240001"));
    EXPECT_EQ(w.TopicBox()->itemText(0), QStringLiteral("printer/NB20240001"));

    // Subscribing before any connection only yields a box.
    w.SubscribeButton()->click();
    EXPECT_EQ(boxes, QStringList{QStringLiteral("尚未建立连接！")}) << "nothing to subscribe on yet";
    boxes.clear();

    const QString address = QStringLiteral("127.0.0.1:%1").arg(broker.Port());
    w.BrokerBox()->setEditText(address);
    // The box reports the connect call's return value, here 0.
    ASSERT_TRUE(Click(w.ConnectButton()));
    EXPECT_EQ(boxes, QStringList{QStringLiteral("连接服务器(%1)已返回：0").arg(address)});
    // The connected state arrives later through the state callback, so the view is polled.
    ASSERT_TRUE(WaitUntil([&] {
        return w.StateView()->toPlainText().contains(QStringLiteral("连接状态已改变：已连接"));
    })) << w.StateView()->toPlainText().toStdString();
    EXPECT_EQ(TFormMQTTTest::ConnectionState(), MqttClient::kConnected);

    boxes.clear();
    ASSERT_TRUE(Click(w.SubscribeButton()));
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0].startsWith(QStringLiteral("订阅结果："))) << boxes[0].toStdString();
    // The broker's log naming the topic shows the subscription reached it.
    ASSERT_TRUE(WaitUntil([&] { return broker.CountInLog(QStringLiteral("task/NB20240001")) > 0; }));

    // Outside text stays text.
    const QString payload = QStringLiteral("{\"state\":1}<b>粗</b>");
    ASSERT_TRUE(broker.Publish(QStringLiteral("task/NB20240001"), payload));
    const QString line = QStringLiteral("收到消息，主题：task/NB20240001，内容：") + payload;
    ASSERT_TRUE(WaitUntil([&] { return w.MessageView()->toPlainText().contains(line); }))
        << w.MessageView()->toPlainText().toStdString();

    boxes.clear();
    ASSERT_TRUE(Click(w.UnsubscribeButton()));
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0].startsWith(QStringLiteral("退订结果："))) << boxes[0].toStdString();

    // The callbacks go before the connection does: not even the closing is reported.
    ASSERT_TRUE(Click(w.DisconnectButton()));
    // Lets any queued state change reach the view before the check.
    QCoreApplication::processEvents();
    EXPECT_FALSE(w.StateView()->toPlainText().contains(QStringLiteral("尚未连接")))
        << w.StateView()->toPlainText().toStdString();
    w.hide();
}

TEST_F(MqttTestWindow, EveryControlIsNamedAndReachable) {
    w.show();
    // An empty list means no actionable control lacks a name.
    EXPECT_EQ(a11y::UnnamedActionable(&w), QStringList());
    const QStringList chain = a11y::TabChain(&w);
    for (const char* name : {"服务器", "主题", "连接", "断开连接", "订阅", "退订"})
        EXPECT_TRUE(chain.contains(QString::fromUtf8(name))) << name;
    w.hide();
}

} // namespace
