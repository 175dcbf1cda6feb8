/*
 * Starts other programs with posix_spawn, never through a shell, and waits for them to end. Spawn
 * finds a bare program name on PATH, builds a null-ended argv from local-8-bit copies, and gives
 * the child an empty signal mask with SIGPIPE at its default. Lib_ExecAppWait may wrap the program
 * in pkexec, then waits in slices, using a pidfd when the kernel offers one and polling waitpid
 * otherwise. When the application stops running, the wait is abandoned and the child goes to a
 * background reaper. RunApp starts the program in its own folder and waits at most a bounded time.
 */
#include "drivers/Lib_Process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QFileInfo>
#include <QStandardPaths>

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/Flags.h"
#include "base/Lib_Log.h"
#include "base/Timing.h"
#include "drivers/Lib_TaskFile.h"

// Handed to posix_spawn so the child inherits this process's environment.
extern char** environ;

using namespace std::chrono_literals;

namespace {

// Between two slices of waiting for the started program, the caller's events are processed.
constexpr std::chrono::milliseconds kWaitSlice = 100ms;

// A child we stop waiting for is reaped in the background so it never lingers as a zombie.
void ReapLater(pid_t pid) {
    // The detached thread blocks in waitpid and retries only on EINTR; any other error ends it.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// True once the child has ended (and is reaped).
bool Ended(pid_t pid) {
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return true;
        if (r < 0 && errno == EINTR)
            continue;
        // r == 0 means the child still runs, so the result is false. Any other error, such as the
        // child having been reaped elsewhere, counts as ended so that the wait loops cannot spin
        // forever.
        return r < 0; // not our child any more
    }
}

// Waits up to `ms` for the child to end; true when it has.
bool WaitEnded(pid_t pid, int pidfd, int ms) {
    if (pidfd >= 0) {
        // poll returns when the pidfd becomes readable or after ms. Its result is not looked at:
        // Ended alone decides.
        pollfd p{pidfd, POLLIN, 0};
        ::poll(&p, 1, ms);
        return Ended(pid);
    }
    // Without a pidfd the child is checked at least every 5 ms until the deadline; with ms = 100
    // that is about 20 checks.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!Ended(pid)) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::min(std::chrono::milliseconds(ms), 5ms));
    }
    return true;
}

// For the log only: empty arguments and those holding a blank are shown in double quotes, e.g. {"a
// b", "", "c"} gives "a b" "" c.
QString ShowArgs(const QStringList& args) {
    QStringList shown;
    for (const QString& a : args)
        shown << (a.isEmpty() || a.contains(QLatin1Char(' ')) ? QLatin1Char('"') + a + QLatin1Char('"') : a);
    return shown.join(QLatin1Char(' '));
}

// Starts `program` with argv (argv[0] included) without a shell; -1 and `error` on failure.
pid_t Spawn(const QString& program, const QStringList& argv, const QString& workDir, QString& error) {
    QString path = program;
    // posix_spawn needs a path, so a name without '/' is looked up on PATH first.
    if (!program.contains(QLatin1Char('/'))) {
        path = QStandardPaths::findExecutable(program);
        if (path.isEmpty()) {
            error = QString::fromLocal8Bit(std::strerror(ENOENT)) + QStringLiteral("：") + program;
            return -1;
        }
    }
    // store owns the bytes that args points into; it is filled completely before any pointer is
    // taken, and it outlives the posix_spawn call.
    std::vector<QByteArray> store;
    for (const QString& a : argv)
        store.push_back(a.toLocal8Bit());
    std::vector<char*> args;
    for (QByteArray& s : store)
        args.push_back(s.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const QByteArray dir = workDir.toLocal8Bit();
    if (!workDir.isEmpty())
        posix_spawn_file_actions_addchdir_np(&actions, dir.constData());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Ignored and blocked signals survive exec, so the child gets an empty mask and SIGPIPE at its
    // default whatever this process set.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const QByteArray exe = QFile::encodeName(path);
    // posix_spawn returns its error number instead of setting errno, so rc is what goes to
    // strerror.
    const int rc = ::posix_spawn(&pid, exe.constData(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        error = QString::fromLocal8Bit(std::strerror(rc)) + QStringLiteral("：") + path;
        return -1;
    }
    return pid;
}

} // namespace

bool Lib_ExecAppWait(const QString& program, const QStringList& arguments, bool elevate) {
    DebugOutputString(
        QStringLiteral("执行外部程序：即将运行命令：") + program + QLatin1Char(' ') + ShowArgs(arguments), 3);
    QString exe = program;
    QStringList argv = QStringList{program} + arguments;
    // Only when not already root: argv becomes pkexec, the absolute program path, then the
    // arguments.
    if (elevate && ::geteuid() != 0) {
        // pkexec asks for the administrator and needs the program's absolute path.
        exe = QStringLiteral("pkexec");
        argv = QStringList{exe, QFileInfo(program).absoluteFilePath()} + arguments;
    }
    QString error;
    const pid_t pid = Spawn(exe, argv, {}, error);
    if (pid < 0) {
        DebugOutputString(QStringLiteral("执行外部程序：运行命令返回的信息：") + error, 1);
        return false;
    }
    DebugOutputString(QStringLiteral("执行外部程序：运行命令已成功返回"), 3);

    // pidfd_open gives -1 where the kernel lacks it; WaitEnded then falls back to polling.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // Only a change from running to not running stops the wait, so a call made while the flag is
    // already off still waits for the child.
    const bool wasRunning = Flags::ProgramRunning();
    const int slice = Timing::TimerMs(kWaitSlice);
    for (;;) {
        if (WaitEnded(pid, pidfd, slice))
            break;
        // The child keeps running after the wait is abandoned, and the function still returns
        // true.
        if ((wasRunning && !Flags::ProgramRunning()) || QCoreApplication::closingDown()) {
            ReapLater(pid);
            break;
        }
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents, slice);
    }
    if (pidfd >= 0)
        ::close(pidfd);
    return true;
}

bool Lib_ExecAppWait(const QString& program, const QString& parameters, bool elevate) {
    return Lib_ExecAppWait(program, Lib_SplitCommandLine(parameters), elevate);
}

qint64 TProcess::RunApp(const QString& AppName, const QString& CmdLine, int nCmdShow,
                        unsigned wait_finished_time) {
    return RunApp(AppName, Lib_SplitCommandLine(CmdLine), nCmdShow, wait_finished_time);
}

qint64 TProcess::RunApp(const QString& AppName, const QStringList& Words, int nCmdShow,
                        unsigned wait_finished_time) {
    Q_UNUSED(nCmdShow);
    QStringList argv = Words;
    // AppName wins; otherwise the first word is the program and also stays argv[0].
    const QString program = AppName.isEmpty() ? (argv.isEmpty() ? QString() : argv.first()) : AppName;
    if (program.isEmpty())
        return -1;
    if (argv.isEmpty())
        argv << program;
    QString path = program;
    // Resolved here only to choose the working folder; Spawn resolves program again itself.
    if (!program.contains(QLatin1Char('/')))
        path = QStandardPaths::findExecutable(program);
    QString error;
    const pid_t pid = Spawn(program, argv, QFileInfo(path).absolutePath(), error);
    if (pid < 0) {
        DebugOutputString(QStringLiteral("执行外部程序：运行命令返回的信息：") + error, 1);
        return -1;
    }
    // A child that ended within the wait is already reaped. In every other case, including no wait
    // at all, it goes to the background reaper; either way its pid is returned.
    if (wait_finished_time == 0 ||
        !WaitEnded(pid, -1, Timing::TimerMs(std::chrono::milliseconds(wait_finished_time))))
        ReapLater(pid);
    return pid;
}
