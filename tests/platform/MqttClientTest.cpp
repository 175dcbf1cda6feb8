/*
 * Exercises the MQTT client's plain-function interface against a local Mosquitto broker, checking
 * subscribe, receive, publish, unsubscribe, disconnect, credentials and reconnection on its own.
 * The client reports through three registered callbacks, which append to one mutex-guarded
 * journal. Tests read copies of that journal and poll with WaitUntil, because connecting and
 * message delivery are asynchronous. Effects on the broker side are confirmed by counting lines in
 * the broker's log, not by return codes alone. Each test starts with an empty journal and freshly
 * registered callbacks, and ends disconnected with callback slots 0 to 2 cleared.
 */
#include "platform/MqttClient.h"

#include <mutex>
#include <vector>

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include "support/MosquittoBroker.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using testsupport::MosquittoBroker;
using testsupport::MqttSubscriber;
using testsupport::WaitUntil;

namespace {

// The library's callbacks are plain functions: they record into one process-wide journal.
struct Journal {
    // Guards all three lists, since callbacks may run on the client's thread while the test thread
    // reads them.
    std::mutex mutex;
    std::vector<int> states;
    QStringList messages; // "topic payload"
    QStringList logs;
};
Journal g_journal;

void OnState(int state) {
    std::lock_guard lock(g_journal.mutex);
    g_journal.states.push_back(state);
}
void OnMessage(const char* topic, const char* payload) {
    std::lock_guard lock(g_journal.mutex);
    g_journal.messages << QString::fromUtf8(topic) + QLatin1Char(' ') + QString::fromUtf8(payload);
}
void OnLog(int level, const char* text) {
    std::lock_guard lock(g_journal.mutex);
    g_journal.logs << QString::number(level) + QLatin1Char(' ') + QString::fromUtf8(text);
}

std::vector<int> States() {
    std::lock_guard lock(g_journal.mutex);
    return g_journal.states;
}
QStringList Messages() {
    std::lock_guard lock(g_journal.mutex);
    return g_journal.messages;
}
// -99 stands for "no state reported yet", distinct from the 1, 0 and -1 the tests wait for.
int LastState() {
    auto s = States();
    return s.empty() ? -99 : s.back();
}

class MqttClientTest : public ::testing::Test {
protected:
    // The journal outlives each test, so it is emptied before the callbacks are registered;
    // otherwise entries from an earlier test could satisfy this test's waits.
    void SetUp() override {
        {
            std::lock_guard lock(g_journal.mutex);
            g_journal.states.clear();
            g_journal.messages.clear();
            g_journal.logs.clear();
        }
        MQTT_SetCallback(MqttClient::kLog, MqttClient::Callback(&OnLog));
        MQTT_SetCallback(MqttClient::kMessage, MqttClient::Callback(&OnMessage));
        MQTT_SetCallback(MqttClient::kConnectionState, MqttClient::Callback(&OnState));
    }
    // Disconnects before clearing callback slots 0 to 2, so the next test starts with no
    // connection and no registered callbacks.
    void TearDown() override {
        MQTT_DisConnect();
        for (int kind : {0, 1, 2})
            MQTT_SetCallback(kind, nullptr);
    }
    void Connect(const char* user = "", const char* password = "") {
        MQTT_SetOption("127.0.0.1", broker.Port(), "NBCS_test", user, password);
        // Returns at once with the not-connected code; the real outcome arrives later as a state
        // callback, which is why every test then waits on LastState().
        EXPECT_EQ(MQTT_ConnectAsync(), MqttClient::kNotConnected);
    }
    MosquittoBroker broker;
};

} // namespace

TEST_F(MqttClientTest, SubscribesReceivesPublishesAndUnsubscribes) {
    ASSERT_TRUE(broker.Start());
    Connect();
    ASSERT_TRUE(WaitUntil([] { return LastState() == 1; })) << "no connected state";
    ASSERT_EQ(MQTT_SubscribeTopic("print/ABC"), 0);
    // The broker logs a subscription as client id, a number and the topic; exactly one such line
    // shows the request reached it once.
    ASSERT_TRUE(WaitUntil([&] { return broker.CountInLog(QStringLiteral("NBCS_test 1 print/ABC")) == 1; }));

    ASSERT_TRUE(broker.Publish(QStringLiteral("print/ABC"), QStringLiteral("P/2,63")));
    ASSERT_TRUE(WaitUntil([] { return Messages().contains(QStringLiteral("print/ABC P/2,63")); }));

    // Listens on the broker for what the client publishes, so the outbound path is checked without
    // relying on the client's own callbacks.
    MqttSubscriber sub(broker, QStringLiteral("printer/status"));
    EXPECT_EQ(MQTT_PublishMessage("printer/status", "ABC,DEF"), 0);
    EXPECT_TRUE(sub.WaitForLine(QStringLiteral("printer/status ABC,DEF")));

    EXPECT_EQ(MQTT_UnSubscribeTopic("print/ABC"), 0);
    ASSERT_TRUE(WaitUntil([&] { return broker.CountInLog(QStringLiteral("NBCS_test print/ABC")) == 1; }));
    ASSERT_TRUE(broker.Publish(QStringLiteral("print/ABC"), QStringLiteral("P/1")));
    ASSERT_TRUE(broker.Publish(QStringLiteral("print/XYZ"), QStringLiteral("P/9")));
    // A predicate that is never true turns WaitUntil into a fixed 300 ms pause, giving stray
    // deliveries time to arrive before the journal is compared.
    WaitUntil([] { return false; }, 300ms);
    // Only the message from before unsubscribing may be present: neither the unsubscribed topic
    // nor the never-subscribed print/XYZ.
    EXPECT_EQ(Messages(), QStringList{QStringLiteral("print/ABC P/2,63")});
}

TEST_F(MqttClientTest, NoCallbackAfterDisconnect) {
    ASSERT_TRUE(broker.Start());
    Connect();
    ASSERT_TRUE(WaitUntil([] { return LastState() == 1; }));
    MQTT_SubscribeTopic("print/ABC");
    ASSERT_TRUE(WaitUntil([&] { return broker.CountInLog(QStringLiteral("NBCS_test 1 print/ABC")) == 1; }));
    MQTT_DisConnect();
    // Snapshot taken right after disconnecting; any state recorded later, even when the broker is
    // stopped, would be a callback after disconnect.
    const auto statesAtClose = States();
    // Either of the two broker messages counts, but their sum must be exactly one.
    EXPECT_TRUE(WaitUntil([&] {
        // Under load the broker may see the socket close before it logs the DISCONNECT packet.
        return broker.CountInLog(QStringLiteral("Client NBCS_test disconnected.")) +
                   broker.CountInLog(QStringLiteral("Client NBCS_test closed its connection.")) ==
               1;
    })) << broker.Log().toStdString();
    broker.Stop();
    WaitUntil([] { return false; }, 200ms);
    EXPECT_EQ(States(), statesAtClose);
    // Publishing without a connection must give a negative result.
    EXPECT_LT(MQTT_PublishMessage("printer/status", "x"), 0);
}

TEST_F(MqttClientTest, WrongCredentialsReportReconnectFailedAndAreNeverLogged) {
    ASSERT_TRUE(broker.Start(QStringLiteral("nubi"), QStringLiteral("right-secret-1234")));
    Connect("nubi", "wrong-secret-5678");
    // -1 is the reconnect-failed state; the client must reach it and, during the extra 200 ms,
    // never report connected.
    ASSERT_TRUE(WaitUntil([] { return LastState() == -1; }));
    WaitUntil([] { return false; }, 200ms);
    for (int s : States())
        EXPECT_NE(s, 1);
    // Held across the loop so no callback can append while the log lines are scanned for the
    // password fragment or the user name.
    std::lock_guard lock(g_journal.mutex);
    for (const QString& line : g_journal.logs) {
        EXPECT_FALSE(line.contains(QStringLiteral("secret"))) << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("nubi"))) << line.toStdString();
    }
}

TEST_F(MqttClientTest, RightCredentialsConnect) {
    ASSERT_TRUE(broker.Start(QStringLiteral("nubi"), QStringLiteral("right-secret-1234")));
    Connect("nubi", "right-secret-1234");
    EXPECT_TRUE(WaitUntil([] { return LastState() == 1; }));
}

TEST_F(MqttClientTest, ReconnectsByItselfAndKeepsItsSubscriptions) {
    ASSERT_TRUE(broker.Start());
    // Starting and then stopping the broker yields a port nobody listens on, and Restart must
    // reuse it so the client's stored address stays valid.
    const int port = broker.Port();
    broker.Stop();
    Connect(); // broker down: the first attempt fails
    ASSERT_TRUE(WaitUntil([] { return LastState() == -1; }));
    // Returns 1 rather than 0 while disconnected; the waits below show the topic gets subscribed
    // once the connection comes up.
    EXPECT_EQ(MQTT_SubscribeTopic("print/ABC"), 1); // remembered until connected

    ASSERT_TRUE(broker.Restart());
    ASSERT_EQ(broker.Port(), port);
    // The client drives reconnection by itself, so this wait allows up to 20 s.
    ASSERT_TRUE(WaitUntil([] { return LastState() == 1; }, 20s));
    ASSERT_TRUE(WaitUntil([&] { return broker.CountInLog(QStringLiteral("NBCS_test 1 print/ABC")) >= 1; }));

    // A lost connection is reported and mended; the topic is asked for again without help.
    const int subscribed = broker.CountInLog(QStringLiteral("NBCS_test 1 print/ABC"));
    broker.Stop();
    // Losing the broker may be reported as either 0 or -1.
    ASSERT_TRUE(WaitUntil([] { return LastState() == 0 || LastState() == -1; }));
    ASSERT_TRUE(broker.Restart());
    ASSERT_TRUE(WaitUntil([] { return LastState() == 1; }, 20s));
    // A count above the earlier one proves the client subscribed again after the second reconnect
    // without the test asking.
    ASSERT_TRUE(
        WaitUntil([&] { return broker.CountInLog(QStringLiteral("NBCS_test 1 print/ABC")) > subscribed; }));
    ASSERT_TRUE(broker.Publish(QStringLiteral("print/ABC"), QStringLiteral("T/J1/10001")));
    EXPECT_TRUE(WaitUntil([] { return Messages().contains(QStringLiteral("print/ABC T/J1/10001")); }));
}

TEST_F(MqttClientTest, ConnectWithoutHostFails) {
    MQTT_SetOption("", 1883, "NBCS_test", "", "");
    // An empty host fails synchronously with the reconnect-failed code instead of the asynchronous
    // not-connected answer.
    EXPECT_EQ(MQTT_ConnectAsync(), MqttClient::kReconnectFailed);
    // Kind 7 is outside the accepted callback kinds and is refused with -1.
    EXPECT_EQ(MQTT_SetCallback(7, nullptr), -1);
}
