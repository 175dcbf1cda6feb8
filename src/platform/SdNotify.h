#pragma once

#include <QByteArray>

// Tells the service manager how the program is doing ("READY=1", "STOPPING=1") when it runs
// as a notify-type service; without $NOTIFY_SOCKET it does nothing. True when the message went
// out.
bool SdNotify(const QByteArray& state);
