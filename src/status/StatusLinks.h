#pragma once

#include <memory>

class TJobManager;
class TNetPrinterStatus_Lan;

// What the status threads reach besides the registry: the job manager (created by the program
// entry after the registry) and the shared LAN status object (created after the windows). Both
// are set and cleared on the main thread; the threads read them only there or through the
// pointer held by the shared handle, which keeps the object alive while in use.
namespace StatusLinks {

void SetJobManager(TJobManager* jobManager);
TJobManager* JobManager();

// Creates the shared LAN status object (binds UDP 10002; see TNetPrinterStatus_Lan). Until it
// exists the pollers skip their steps.
void CreateSharedLanStatus();
void DestroySharedLanStatus();
std::shared_ptr<TNetPrinterStatus_Lan> SharedLanStatus();

} // namespace StatusLinks
