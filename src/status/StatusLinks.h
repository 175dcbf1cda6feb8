#pragma once

#include <memory>

class TNetPrinterStatus_Lan;

// The shared LAN status object, created by the program entry after the windows and freed at
// exit. A poller holds the handle for the length of one query, which keeps the object alive.
namespace StatusLinks {

// Creates the shared LAN status object (binds UDP 10002; see TNetPrinterStatus_Lan). Until it
// exists the pollers skip their steps.
void CreateSharedLanStatus();
void DestroySharedLanStatus();
std::shared_ptr<TNetPrinterStatus_Lan> SharedLanStatus();

} // namespace StatusLinks
