#include "status/StatusLinks.h"

#include <mutex>

#include "status/NetPrinterStatus_Lan.h"

namespace {
std::mutex g_lanMutex;
std::shared_ptr<TNetPrinterStatus_Lan> g_lan;
} // namespace

namespace StatusLinks {

void CreateSharedLanStatus() {
    std::lock_guard lock(g_lanMutex);
    if (!g_lan)
        g_lan = std::make_shared<TNetPrinterStatus_Lan>();
}

void DestroySharedLanStatus() {
    std::shared_ptr<TNetPrinterStatus_Lan> old;
    {
        std::lock_guard lock(g_lanMutex);
        old = std::move(g_lan);
    }
    // A poller still inside a query keeps its own reference; the object goes with the last one.
}

std::shared_ptr<TNetPrinterStatus_Lan> SharedLanStatus() {
    std::lock_guard lock(g_lanMutex);
    return g_lan;
}

} // namespace StatusLinks
