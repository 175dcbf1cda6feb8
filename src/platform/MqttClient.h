#pragma once

// The maker's MQTT client library: one process-wide connection with seven operations and three
// process-wide callbacks, over libmosquitto. Texts are zero-terminated ANSI strings; callback
// texts are valid only during the call. Connecting runs on the library's own network thread,
// which also reconnects after a lost connection and reports every state change through the
// connection-state callback. Credentials are kept in memory only and never logged.

namespace MqttClient {

// Callback kinds of MQTT_SetCallback.
enum CallbackKind : int { kLog = 0, kMessage = 1, kConnectionState = 2 };

// Connection states as the library reports them.
enum State : int { kReconnectFailed = -1, kNotConnected = 0, kConnected = 1 };

// Log levels handed to the log callback.
enum LogLevel : int { kLevelInfo = 0, kLevelTrace = 1, kLevelWarn = 2, kLevelError = 3, kLevelFatal = 4 };

using LogCallback = void (*)(int level, const char* text);
using MessageCallback = void (*)(const char* topic, const char* payload);
using StateCallback = void (*)(int state);
// Any of the three; MQTT_SetCallback casts it back by kind.
using AnyCallback = void (*)();

template <class Fn> AnyCallback Callback(Fn fn) {
    return reinterpret_cast<AnyCallback>(fn);
}

} // namespace MqttClient

// Sets (or clears with null) the callback of one kind. 0, or -1 for an unknown kind.
int MQTT_SetCallback(int kind, MqttClient::AnyCallback fn);
// Values used by the next connect. 0.
int MQTT_SetOption(const char* host, int port, const char* clientName, const char* userName,
                   const char* password);
// Starts connecting in the background (closing a connection still open) and returns the state
// at once: 0 while connecting, -1 when no connect can be started (no host).
int MQTT_ConnectAsync();
// Closes the connection; no callback of the closed connection runs after it returns. 0.
int MQTT_DisConnect();
// Topics stay subscribed across the library's own reconnects. 0 when sent now, 1 when it will be
// sent once connected, negative on an error.
int MQTT_SubscribeTopic(const char* topic);
int MQTT_UnSubscribeTopic(const char* topic);
// 0 when handed to the connection, negative when not connected or on an error.
int MQTT_PublishMessage(const char* topic, const char* payload);
