#pragma once

#include <chrono>

// Process-wide flags. Written only by the main thread, read by workers without a lock.
namespace Flags {

bool ProgramRunning();
void SetProgramRunning(bool running); // clearing it wakes every Flags::WaitWhileRunning

bool DataTransfer();
void SetDataTransfer(bool open);

bool DebugOutput();
void SetDebugOutput(bool on);

// Waits up to `d` (already scaled); returns ProgramRunning() at the end.
bool WaitWhileRunning(std::chrono::milliseconds d);

} // namespace Flags
