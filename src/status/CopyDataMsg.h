#pragma once

#include <QString>

// A copied-data text from a program outside this one (it arrives through the per-user local
// socket). "NewMqttMessage:" + topic + "=" + payload + ";" is handed to the push channel's
// message callback as if it had come from the broker; any other text is logged and dropped.
// Returns the answer for the sender: "OK" when the message was taken, empty otherwise.
QString CopyDataMsg(const QString& text);
