#pragma once

#include <chrono>

// The one timing facility. Every period, wait and time-out of the system is a named constant
// next to the code that uses it, scaled here. NUBISCOPE_TIME_SCALE (default 1) lets tests run
// the real schedule compressed (0.01 turns 960 s into 9.6 s) instead of sleeping through it.
namespace Timing {

using std::chrono::milliseconds;

double Scale();
// For tests that need a specific scale without touching the environment.
void SetScale(double scale);

// A design interval scaled; never below 1 ms so timers keep running.
milliseconds Scaled(milliseconds design);
// The same as an int for QTimer.
int TimerMs(milliseconds design);

// Elapsed-time rules (limits, periods, cycles) run on this clock: a change of the wall clock
// (a time sync, the user) neither ends a wait early nor stretches it. Records keep date-times.
using Clock = std::chrono::steady_clock;
// True once more than `design` (scaled) has passed since `since`.
bool Elapsed(Clock::time_point since, milliseconds design);

// Sleeps the scaled time; returns early (false) once the program-running flag is cleared,
// so worker loops end promptly at shutdown.
bool Wait(milliseconds design);
// Sleeps the scaled time regardless of the flag; for short pauses inside one operation.
void Sleep(milliseconds design);

} // namespace Timing
