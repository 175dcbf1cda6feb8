#pragma once

#include <QString>
#include <QStringList>

// Starting other programs. Neither function goes through a shell: arguments reach the program
// exactly as given.

// Starts `program` and waits until it ends, processing the caller's Qt events between 100 ms
// slices (so the caller's windows stay responsive); stops waiting early when the application is
// terminating. With `elevate` set and when not running as root, the program is started through
// pkexec. True when the program was started; its exit code is not read.
bool Lib_ExecAppWait(const QString& program, const QStringList& arguments, bool elevate);
// The same with the parameters as one command-line string (split by the platform's rule:
// blanks separate, double quotes group, backslash escapes a quote).
bool Lib_ExecAppWait(const QString& program, const QString& parameters, bool elevate);

class TProcess {
public:
    // Starts AppName (or, when empty, the first word of CmdLine) with the words of CmdLine as
    // its arguments (the first word is the program's own name, as on the original platform), in
    // the program's folder. Waits at most wait_finished_time milliseconds (0: no wait; the
    // design value, scaled by the timing facility). nCmdShow has no meaning here. The process id,
    // or -1 when the process cannot be created.
    static qint64 RunApp(const QString& AppName, const QString& CmdLine, int nCmdShow,
                         unsigned wait_finished_time);
    // The same with the words already separated (Words[0] is the program's own name), for
    // callers whose words come from outside: no quoting rule stands between them and the program.
    static qint64 RunApp(const QString& AppName, const QStringList& Words, int nCmdShow,
                         unsigned wait_finished_time);
};
