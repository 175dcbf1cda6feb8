#pragma once

class AppCore;
class SingleInstance;
class TControlServer;

// What both programs (nubiscoped and nubiscope) do with the per-user instance lock and socket.
namespace ProgramInstance {

// Takes the lock. -1: this program is the instance and goes on. Otherwise the exit code: 0 after
// asking the running instance to show itself, 1 when the lock could not be taken for another
// reason (said on stderr, prefixed with `program`).
int Take(SingleInstance& instance, const char* program);

// Adds the handlers both programs share (listener restart, nubiscopectl requests, copied-data
// texts) after the program's own show handler, then listens.
void Serve(SingleInstance& instance, AppCore& core, TControlServer& control);

} // namespace ProgramInstance
