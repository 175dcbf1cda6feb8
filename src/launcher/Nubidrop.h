#pragma once

#include <cstdint>

// Starts a program with the rights of the user an elevated caller acts for. Called as root, the
// program runs as the user named by PKEXEC_UID, else SUDO_UID, with that user's groups, home,
// environment and session bus; with neither variable nothing starts. Called by another user, the
// program starts as is. The command line (a writable, NUL-terminated UTF-16 string) is split by
// the usual quoting rules and run without a shell; the call never waits for the program.
// Non-zero when the program was started.
extern "C" __attribute__((visibility("default"))) int32_t DeElevateStartProcess(char16_t* commandLine);

// DeElevateStartProcess for our own installed tray program (bin/nubiscope beside this library's
// program folder); the path is written to stderr first.
extern "C" __attribute__((visibility("default"))) int32_t Test();
