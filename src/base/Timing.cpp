/*
 * Holds one process-wide time scale and applies it to every design interval before waits, sleeps,
 * timer periods and elapsed checks. The scale is read from NUBISCOPE_TIME_SCALE at first use and
 * can be changed by SetScale.
 */
#include "base/Timing.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/Flags.h"

namespace {

double ScaleFromEnvironment() {
    const char* text = std::getenv("NUBISCOPE_TIME_SCALE");
    if (!text || !*text)
        return 1.0;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    // Trailing characters, zero, negative or NaN values, and anything above 1000 all fall back to
    // 1.
    if (end == text || *end != '\0' || !(v > 0.0) || v > 1000.0)
        return 1.0;
    return v;
}

std::atomic<double>& ScaleValue() {
    static std::atomic<double> scale{ScaleFromEnvironment()};
    return scale;
}

} // namespace

namespace Timing {

double Scale() {
    return ScaleValue().load(std::memory_order_relaxed);
}
void SetScale(double scale) {
    ScaleValue().store(scale > 0.0 ? scale : 1.0, std::memory_order_relaxed);
}

milliseconds Scaled(milliseconds design) {
    if (design.count() <= 0)
        return milliseconds(0);
    // Rounds to the nearest millisecond. For example, 960000 ms at scale 0.01 gives 9600, while 10
    // ms gives 0.6, which is cut to 0 and then raised to 1 by the max below.
    auto v = static_cast<long long>(static_cast<double>(design.count()) * Scale() + 0.5);
    return milliseconds(std::max<long long>(1, v));
}

int TimerMs(milliseconds design) {
    // Capped at INT_MAX because a very large scale could overflow QTimer's int.
    return static_cast<int>(std::min<long long>(Scaled(design).count(), 0x7fffffff));
}

bool Elapsed(Clock::time_point since, milliseconds design) {
    return Clock::now() - since > Scaled(design);
}

bool Wait(milliseconds design) {
    return Flags::WaitWhileRunning(Scaled(design));
}

void Sleep(milliseconds design) {
    std::this_thread::sleep_for(Scaled(design));
}

} // namespace Timing
