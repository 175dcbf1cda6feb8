#pragma once

#include <QString>

#include "domain/PrinterInfo.h"

class TCloudPrintService;
class TJobManager;

// Removing a bound cloud printer: the card's delete action and nubiscopectl unbind.
namespace UnbindPrinter {

// What the user is asked before the printer's waiting jobs go with it.
QString WaitingJobsQuestion(int count);

struct TUnbound {
    int removedJobs = 0;
    int removedHistory = 0;
};

// Deletes the printer's print queue when it has one. Raises NubiError with the user's text when
// the queue cannot be deleted. Any thread: a window runs it on a worker before Unbind.
void RemoveQueue(const TTPrinterInfo& printer);

// Removes the printer's waiting jobs (the caller has asked), its print queue, its registration
// and its job history, and saves the job lists. Raises NubiError with the user's text when the
// queue cannot be deleted; the printer then stays bound. Main thread.
TUnbound Unbind(TCloudPrintService& service, TJobManager& jobs, const TTPrinterInfo& printer);

} // namespace UnbindPrinter
