/*
 * Keeps one process-wide MQTT connection over libmosquitto. Client holds the options and the
 * current Session under one mutex, and the three callbacks are atomic function pointers that can
 * be swapped at any time. Each connect builds a fresh Session with its own mosquitto handle and
 * network thread. That thread connects with growing delays, runs the loop and reconnects after a
 * loss, while library callbacks arrive on it and reach the user only through Deliver. Subscribed
 * topics are remembered per session and sent again on every connect. MQTT_SetOption must come
 * before MQTT_ConnectAsync, which copies the options.
 */
#include "platform/MqttClient.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <mosquitto.h>

#include "base/Timing.h"

using namespace std::chrono_literals;

namespace {

using namespace MqttClient;

constexpr int kKeepAliveSeconds = 60;
// QoS for every subscribe and publish: delivery at least once.
constexpr int kQos = 1;
// First wait before the network thread tries again after a failed connect; doubled up to the
// longest wait so that a broker that is down is not hammered.
constexpr auto kReconnectDelay = 5s;
constexpr auto kReconnectDelayMax = 60s;
// Bound on how long MQTT_DisConnect waits for the network thread; only a connect stuck in the
// kernel takes longer, and that thread then finishes on its own.
constexpr auto kCloseWait = 10s;
// How long one pass of the network loop may sit in select; new work wakes it earlier.
constexpr int kLoopTickMs = 100;

// Writes through a volatile pointer so the zeroing of credentials is not optimised away, then
// empties the string.
void Wipe(std::string& s) {
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i)
        p[i] = 0;
    s.clear();
}

// Connection settings; a Session takes its own copy, so MQTT_SetOption affects only the next
// connect.
struct Options {
    std::string host;
    int port = 1883;
    std::string clientName;
    std::string userName;
    std::string password;
};

// Atomics because MQTT_SetCallback may run on any thread while the network thread reads them; each
// is loaded afresh for every callback.
std::atomic<LogCallback> g_log{nullptr};
std::atomic<MessageCallback> g_message{nullptr};
std::atomic<StateCallback> g_state{nullptr};

// One connection from MQTT_ConnectAsync to MQTT_DisConnect, with its network thread. Shared by
// the thread and the caller so that a thread stuck in connect can outlive the close.
class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(Options options) : m_Options(std::move(options)) {}
    // Credentials are zeroed when the last owner, caller or network thread, lets go.
    ~Session() {
        Wipe(m_Options.password);
        Wipe(m_Options.userName);
    }

    // Must be called on a Session owned by a shared_ptr, since the thread captures
    // shared_from_this; that reference keeps the session alive until Run returns, even after Close
    // detaches the thread.
    bool Start() {
        // this is the user data libmosquitto passes back to the static callbacks; an empty client
        // name lets the library choose one, and a clean session is requested.
        m_Mosq =
            mosquitto_new(m_Options.clientName.empty() ? nullptr : m_Options.clientName.c_str(), true, this);
        if (!m_Mosq)
            return false;
        // Tells libmosquitto its calls come from several threads, as Subscribe and Publish run on
        // the caller's thread while Run drives the loop.
        mosquitto_threaded_set(m_Mosq, true);
        mosquitto_int_option(m_Mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        if (!m_Options.userName.empty())
            mosquitto_username_pw_set(m_Mosq, m_Options.userName.c_str(), m_Options.password.c_str());
        mosquitto_connect_callback_set(m_Mosq, &Session::OnConnect);
        mosquitto_disconnect_callback_set(m_Mosq, &Session::OnDisconnect);
        mosquitto_message_callback_set(m_Mosq, &Session::OnMessage);
        mosquitto_log_callback_set(m_Mosq, &Session::OnLibraryLog);
        m_Thread = std::thread([self = shared_from_this()] { self->Run(); });
        return true;
    }

    // Ends the connection: no callback of this session runs after Close returns.
    void Close() {
        {
            // The order matters: stop the thread and wake a Pause first, then set m_Closed under
            // m_CallbackMutex, which waits for a callback still running and blocks all later ones,
            // and only then wait for the thread.
            std::lock_guard lock(m_Mutex);
            m_Stop = true;
            if (m_Mosq)
                mosquitto_disconnect(m_Mosq); // wakes the loop, which sends DISCONNECT and ends
        }
        m_Wake.notify_all();
        {
            std::lock_guard lock(m_CallbackMutex);
            m_Closed = true;
        }
        std::unique_lock lock(m_Mutex);
        // Waits at most kCloseWait for Run to set m_Ended; a thread still stuck in connect is
        // detached and ends on its own, holding its own reference to the session.
        const bool ended = m_Wake.wait_for(lock, Timing::Scaled(kCloseWait), [this] { return m_Ended; });
        lock.unlock();
        if (ended && m_Thread.joinable())
            m_Thread.join();
        else if (m_Thread.joinable())
            m_Thread.detach();
    }

    int Subscribe(const std::string& topic) {
        std::lock_guard lock(m_Mutex);
        // The topic is remembered even when unconnected, so OnConnect subscribes it later, and the
        // result 1 says so; errors come back as negated mosquitto codes.
        m_Topics.insert(topic);
        if (!m_Mosq || !m_Connected)
            return 1;
        return -mosquitto_subscribe(m_Mosq, nullptr, topic.c_str(), kQos);
    }

    int Unsubscribe(const std::string& topic) {
        std::lock_guard lock(m_Mutex);
        // Removing the topic from the set is enough while unconnected, since the next connect only
        // subscribes topics still in it.
        m_Topics.erase(topic);
        if (!m_Mosq || !m_Connected)
            return 0;
        return -mosquitto_unsubscribe(m_Mosq, nullptr, topic.c_str());
    }

    int Publish(const std::string& topic, const std::string& payload) {
        std::lock_guard lock(m_Mutex);
        // Publishing is not queued: while unconnected it fails at once.
        if (!m_Mosq || !m_Connected)
            return -MOSQ_ERR_NO_CONN;
        return -mosquitto_publish(m_Mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                  payload.data(), kQos, false);
    }

private:
    // Network thread body: connects, runs the loop in kLoopTickMs passes and reconnects after a
    // failure until m_Stop is set. The first attempt is immediate; later ones wait in Pause.
    void Run() {
        std::chrono::milliseconds delay = kReconnectDelay;
        bool linked = false;
        bool first = true;
        while (!Stopping()) {
            if (!linked) {
                if (!first && !Pause(delay))
                    break;
                first = false;
                // mosquitto_connect blocks while it opens the socket, so Close waits only a
                // bounded time.
                const int rc =
                    mosquitto_connect(m_Mosq, m_Options.host.c_str(), m_Options.port, kKeepAliveSeconds);
                if (rc != MOSQ_ERR_SUCCESS) {
                    Log(kLevelError, "connect to " + m_Options.host + ":" + std::to_string(m_Options.port) +
                                         " failed: " + ConnectError(rc));
                    ReportState(kReconnectFailed);
                    // Doubles the wait up to the maximum: 5, 10, 20, 40, then 60 s for every
                    // further failure.
                    delay = std::min<std::chrono::milliseconds>(delay * 2, kReconnectDelayMax);
                    continue;
                }
                linked = true;
            }
            // Any error from the loop means the socket is gone; the next pass reconnects after the
            // current delay.
            const int rc = mosquitto_loop(m_Mosq, kLoopTickMs, 1);
            if (rc == MOSQ_ERR_SUCCESS)
                continue;
            linked = false;
            std::lock_guard lock(m_Mutex);
            if (m_Connected) // a connection that worked gets its first retry soon again
                delay = kReconnectDelay;
            m_Connected = false;
        }
        // Up to ten loop passes of at most kLoopTickMs each, about one second in all, bound the
        // flush of the DISCONNECT.
        if (linked) {
            // Let the loop write the DISCONNECT that Close queued; it ends with the socket.
            for (int i = 0; i < 10 && mosquitto_loop(m_Mosq, kLoopTickMs, 1) == MOSQ_ERR_SUCCESS; ++i) {
            }
        }
        {
            // Destroyed under m_Mutex, so Subscribe, Unsubscribe and Publish then see a null
            // handle and return without touching it; m_Ended and the notify release Close.
            std::lock_guard lock(m_Mutex);
            mosquitto_destroy(m_Mosq);
            m_Mosq = nullptr;
            m_Ended = true;
        }
        m_Wake.notify_all();
    }

    // MOSQ_ERR_ERRNO means the reason is a system error left in errno.
    static std::string ConnectError(int rc) {
        if (rc == MOSQ_ERR_ERRNO)
            return std::strerror(errno);
        return mosquitto_strerror(rc);
    }

    bool Stopping() {
        std::lock_guard lock(m_Mutex);
        return m_Stop;
    }

    // False when the session is closed during the pause.
    bool Pause(std::chrono::milliseconds design) {
        std::unique_lock lock(m_Mutex);
        // wait_for with a predicate returns whether m_Stop became true, so the result is inverted.
        return !m_Wake.wait_for(lock, Timing::Scaled(design), [this] { return m_Stop; });
    }

    // Holds m_CallbackMutex while the callback runs and skips it once closed; this is how Close
    // ensures no callback of the session runs after it returns.
    template <class Fn> void Deliver(Fn&& fn) {
        std::lock_guard lock(m_CallbackMutex);
        if (!m_Closed)
            fn();
    }

    void ReportState(int state) {
        Deliver([state] {
            if (StateCallback cb = g_state.load())
                cb(state);
        });
    }

    void Log(int level, const std::string& text) {
        // text is captured by reference, which holds because Deliver runs the function before
        // returning.
        Deliver([&] {
            if (LogCallback cb = g_log.load())
                cb(level, text.c_str());
        });
    }

    static void OnConnect(mosquitto*, void* obj, int rc) {
        auto* self = static_cast<Session*>(obj);
        // A nonzero rc is the broker's refusal in the CONNACK; it is reported as a failed attempt
        // while the loop keeps running.
        if (rc != 0) {
            self->Log(kLevelError, std::string("connection refused: ") + mosquitto_connack_string(rc));
            self->ReportState(kReconnectFailed);
            return;
        }
        {
            // m_Connected is set under the same lock Subscribe takes, so a topic added at this
            // moment is either subscribed here from the set or sent by Subscribe itself.
            std::lock_guard lock(self->m_Mutex);
            self->m_Connected = true;
            // A fresh session on the broker: the topics of this connection are asked for again.
            for (const std::string& topic : self->m_Topics)
                mosquitto_subscribe(self->m_Mosq, nullptr, topic.c_str(), kQos);
        }
        self->ReportState(kConnected);
    }

    static void OnDisconnect(mosquitto*, void* obj, int rc) {
        auto* self = static_cast<Session*>(obj);
        bool wasConnected = false;
        {
            std::lock_guard lock(self->m_Mutex);
            wasConnected = self->m_Connected;
            self->m_Connected = false;
        }
        // rc 0 is a disconnect the session asked for, as Close does; only the unexpected loss of a
        // connection that was up is logged and reported.
        if (rc != 0 && wasConnected) {
            self->Log(kLevelWarn, std::string("connection lost: ") + mosquitto_strerror(rc));
            self->ReportState(kNotConnected);
        }
    }

    static void OnMessage(mosquitto*, void* obj, const mosquitto_message* msg) {
        auto* self = static_cast<Session*>(obj);
        const std::string topic = msg->topic ? msg->topic : "";
        // Copied with its length so payload.c_str() is zero-terminated for the callback; a payload
        // with zero bytes inside reaches it cut at the first one.
        const std::string payload(static_cast<const char*>(msg->payload),
                                  static_cast<size_t>(msg->payloadlen));
        self->Deliver([&] {
            if (MessageCallback cb = g_message.load())
                cb(topic.c_str(), payload.c_str());
        });
    }

    static void OnLibraryLog(mosquitto*, void* obj, int level, const char* text) {
        // Library levels are checked in order of severity, error, then warning, then debug; any
        // other level becomes info.
        int ours = kLevelInfo;
        if (level & MOSQ_LOG_ERR)
            ours = kLevelError;
        else if (level & MOSQ_LOG_WARNING)
            ours = kLevelWarn;
        else if (level & MOSQ_LOG_DEBUG)
            ours = kLevelTrace;
        static_cast<Session*>(obj)->Log(ours, text ? text : "");
    }

    Options m_Options;
    mosquitto* m_Mosq = nullptr;
    std::thread m_Thread;
    std::mutex m_Mutex; // m_Mosq calls from other threads, the flags, the topics
    std::condition_variable m_Wake;
    bool m_Stop = false;
    bool m_Ended = false;
    bool m_Connected = false;
    std::set<std::string> m_Topics;
    std::mutex m_CallbackMutex; // held while a callback runs, so Close can wait for it
    bool m_Closed = false;
};

// Process-wide state; mutex guards options and the current session.
struct Client {
    std::mutex mutex;
    Options options;
    std::shared_ptr<Session> session;
};

Client& TheClient() {
    static Client client;
    return client;
}

// libmosquitto is set up once per process, on the first connect.
void LibraryInit() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// Returns a copy of the pointer, so the session stays alive for the whole call even when
// MQTT_DisConnect runs meanwhile.
std::shared_ptr<Session> CurrentSession() {
    std::lock_guard lock(TheClient().mutex);
    return TheClient().session;
}

} // namespace

// fn is cast back to the signature of its kind, so the caller must pass a function of that type,
// e.g. through MqttClient::Callback.
int MQTT_SetCallback(int kind, AnyCallback fn) {
    switch (kind) {
    case kLog:
        g_log.store(reinterpret_cast<LogCallback>(fn));
        return 0;
    case kMessage:
        g_message.store(reinterpret_cast<MessageCallback>(fn));
        return 0;
    case kConnectionState:
        g_state.store(reinterpret_cast<StateCallback>(fn));
        return 0;
    default:
        return -1;
    }
}

int MQTT_SetOption(const char* host, int port, const char* clientName, const char* userName,
                   const char* password) {
    Client& c = TheClient();
    std::lock_guard lock(c.mutex);
    // Old credentials are zeroed before the new ones replace them; null arguments become empty
    // strings.
    Wipe(c.options.password);
    Wipe(c.options.userName);
    c.options.host = host ? host : "";
    c.options.port = port;
    c.options.clientName = clientName ? clientName : "";
    c.options.userName = userName ? userName : "";
    c.options.password = password ? password : "";
    return 0;
}

int MQTT_ConnectAsync() {
    LibraryInit();
    // Called before taking the client mutex, since MQTT_DisConnect takes that mutex itself.
    MQTT_DisConnect();
    Client& c = TheClient();
    std::lock_guard lock(c.mutex);
    if (c.options.host.empty())
        return kReconnectFailed;
    // The session gets a copy of the options as they are now.
    auto session = std::make_shared<Session>(c.options);
    if (!session->Start())
        return kReconnectFailed;
    c.session = std::move(session);
    // kNotConnected is returned at once; how the attempt ends arrives later through the state
    // callback.
    return kNotConnected;
}

int MQTT_DisConnect() {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(TheClient().mutex);
        // The session is taken out under the lock but closed outside it, so the wait of up to
        // kCloseWait does not hold up other calls on the client.
        session = std::move(TheClient().session);
    }
    if (session)
        session->Close();
    return 0;
}

int MQTT_SubscribeTopic(const char* topic) {
    auto session = CurrentSession();
    // A null topic gets the same answer as having no session.
    if (!session || !topic)
        return -MOSQ_ERR_NO_CONN;
    return session->Subscribe(topic);
}

int MQTT_UnSubscribeTopic(const char* topic) {
    auto session = CurrentSession();
    if (!session || !topic)
        return -MOSQ_ERR_NO_CONN;
    return session->Unsubscribe(topic);
}

int MQTT_PublishMessage(const char* topic, const char* payload) {
    auto session = CurrentSession();
    if (!session || !topic)
        return -MOSQ_ERR_NO_CONN;
    // A null payload is published as an empty message.
    return session->Publish(topic, payload ? payload : "");
}
