/*
 * Starts a command line as a detached process, dropping from root to the invoking user first when
 * the caller is root. DeElevateStartProcess converts the text to UTF-8, and StartProcess splits it
 * into words. ResolveIdentity then picks the user and builds that user's environment. StartProcess
 * forks twice: the middle child exits at once and is reaped, and the grandchild changes identity
 * in BecomeAndRun and execs. A close-on-exec pipe carries back the errno of any failure, and the
 * parent sees end of file only when exec succeeded.
 */
#include "Nubidrop.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CommandLine.h"

extern char** environ;

namespace {

// Whom the program runs as: unchanged, or the invoking user's identity.
struct Identity {
    bool change = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::vector<std::string> environment;
};

// Accepts only plain decimal digits within range: empty text, a leading sign, trailing characters,
// overflow and any value above UINT_MAX - 1 are rejected.
bool ParseId(const char* text, uid_t& id) {
    if (!text || !*text)
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno || *end || value > UINT_MAX - 1 || text[0] == '-' || text[0] == '+')
        return false;
    id = uid_t(value);
    return true;
}

// rfind starting at position 0 can only match at the start, so this is a prefix test.
bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// lstat does not follow a symbolic link, so a link to a socket fails the test.
bool IsSocketOwnedBy(const std::string& path, uid_t uid) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == uid;
}

bool IsFolderOwnedBy(const std::string& path, uid_t uid) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

// The caller's environment made the user's: their identity and home, their runtime folder and
// session bus, nothing that names root's folders or the elevation.
std::vector<std::string> UserEnvironment(const passwd& pw) {
    // "SUDO_" is a prefix, so every SUDO_ variable is dropped.
    static const char* const dropped[] = {"HOME=",
                                          "USER=",
                                          "LOGNAME=",
                                          "SHELL=",
                                          "MAIL=",
                                          "XDG_RUNTIME_DIR=",
                                          "XDG_CONFIG_HOME=",
                                          "XDG_DATA_HOME=",
                                          "XDG_CACHE_HOME=",
                                          "XDG_STATE_HOME=",
                                          "SUDO_",
                                          "PKEXEC_UID=",
                                          "DBUS_SESSION_BUS_ADDRESS="};
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        bool keep = true;
        for (const char* prefix : dropped)
            keep = keep && !StartsWith(entry, prefix);
        if (keep)
            env.push_back(entry);
    }
    env.push_back(std::string("HOME=") + pw.pw_dir);
    env.push_back(std::string("USER=") + pw.pw_name);
    env.push_back(std::string("LOGNAME=") + pw.pw_name);
    // An empty or missing shell entry falls back to /bin/sh.
    env.push_back(std::string("SHELL=") + (pw.pw_shell && *pw.pw_shell ? pw.pw_shell : "/bin/sh"));
    const std::string runtime = "/run/user/" + std::to_string(pw.pw_uid);
    // The runtime folder and bus are set only when they exist and belong to the user; otherwise
    // both stay unset, because the caller's values were dropped above.
    if (IsFolderOwnedBy(runtime, pw.pw_uid)) {
        env.push_back("XDG_RUNTIME_DIR=" + runtime);
        if (IsSocketOwnedBy(runtime + "/bus", pw.pw_uid))
            env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
    }
    return env;
}

// False when the caller is root and no invoking user is named (or the user is unknown).
bool ResolveIdentity(Identity& who) {
    // A caller that is not root keeps its identity, and change stays false.
    if (geteuid() != 0)
        return true;
    uid_t uid = 0;
    // PKEXEC_UID is tried first; SUDO_UID is read only when it is missing or invalid.
    if (!ParseId(std::getenv("PKEXEC_UID"), uid) && !ParseId(std::getenv("SUDO_UID"), uid))
        return false;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // ERANGE means the buffer was too small, so it is doubled and the lookup retried; any other
    // failure leaves found null.
    while (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (!found)
        return false;
    int count = 32;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // When the array is too small, getgrouplist returns -1 and sets count to the size it needs;
    // the array grows to that plus 16 and the call is retried.
    while (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count) + 16);
        count = int(groups.size());
    }
    groups.resize(size_t(count));
    who.change = true;
    who.uid = pw.pw_uid;
    who.gid = pw.pw_gid;
    who.groups = std::move(groups);
    who.environment = UserEnvironment(pw);
    return true;
}

// The pointers stay valid only while texts is left unchanged; the trailing null ends the list as
// exec requires.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// _exit skips atexit handlers and stdio flushing, which the forked child must not run.
[[noreturn]] void Report(int fd, int error) {
    (void)!write(fd, &error, sizeof error);
    _exit(127);
}

// Runs in the second child: only async-signal-safe calls from here on.
[[noreturn]] void BecomeAndRun(const Identity& who, char* const* argv, char* const* envp, int report) {
    // setsid detaches the program from the caller's session and terminal. The mask and handlers
    // are reset because exec keeps the signal mask and ignored signals.
    setsid();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig)
        signal(sig, SIG_DFL);
    if (who.change) {
        // Groups and gid are set while still root, since setuid gives up the right to change them.
        if (setgroups(who.groups.size(), who.groups.data()) != 0 || setgid(who.gid) != 0 ||
            setuid(who.uid) != 0)
            Report(report, errno);
        // A later setuid(0) that succeeds would mean root could be regained, so the start is
        // refused.
        if (who.uid != 0 && setuid(0) == 0) // the rights must be gone for good
            Report(report, EPERM);
    }
    // Nothing of the caller's stays open in the program; the report pipe closes on exec anyway.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        for (long fd = 3, last = sysconf(_SC_OPEN_MAX); fd < last; ++fd)
            fcntl(int(fd), F_SETFD, FD_CLOEXEC);
    // Only returns on failure; its errno goes back through the pipe.
    execvpe(argv[0], argv, envp);
    Report(report, errno);
}

} // namespace

namespace {

int32_t StartProcess(const std::string& utf8) {
    auto words = nubidrop::SplitCommandLine(utf8);
    // An empty or unparsable line starts nothing.
    if (!words || words->empty())
        return 0;
    Identity who;
    if (!ResolveIdentity(who))
        return 0;
    std::vector<std::string> env = who.change ? who.environment : std::vector<std::string>{};
    if (!who.change)
        for (char** e = environ; e && *e; ++e)
            env.emplace_back(*e);
    // argv and envp are built before the fork, so the children only use memory that already
    // exists.
    std::vector<char*> argv = Pointers(*words);
    std::vector<char*> envp = Pointers(env);

    int pipeFds[2];
    // O_CLOEXEC closes the grandchild's write end on a successful exec, which gives the parent its
    // end of file.
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return 0;
    // Two forks: the program is nobody's child here, so nothing ever waits for it.
    const pid_t child = fork();
    if (child < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return 0;
    }
    if (child == 0) {
        close(pipeFds[0]);
        const pid_t grandchild = fork();
        if (grandchild < 0)
            Report(pipeFds[1], errno);
        // The middle child exits at once, so the grandchild has no parent here that would have to
        // wait for it.
        if (grandchild > 0)
            _exit(0);
        BecomeAndRun(who, argv.data(), envp.data(), pipeFds[1]);
    }
    // The parent must close its own write end, or the read below would never see end of file.
    close(pipeFds[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got;
    while ((got = read(pipeFds[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    close(pipeFds[0]);
    // End of file without a report: the program was started.
    return got == 0 ? 1 : 0;
}

} // namespace

extern "C" int32_t DeElevateStartProcess(char16_t* commandLine) {
    if (!commandLine)
        return 0;
    // Malformed UTF-16 starts nothing.
    const auto utf8 = nubidrop::ToUtf8(commandLine);
    return utf8 ? StartProcess(*utf8) : 0;
}

extern "C" int32_t Test() {
    // dladdr on this function's own address gives the path of the library that contains it.
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&Test), &info) || !info.dli_fname)
        return 0;
    // The library lives in lib/nubiscope/ of the installation; the tray program in bin/.
    std::string folder = info.dli_fname;
    // The file name is cut off at the last slash; with no slash the whole text is erased and "."
    // is used below.
    folder.erase(folder.find_last_of('/') == std::string::npos ? 0 : folder.find_last_of('/'));
    char resolved[PATH_MAX];
    const std::string program =
        std::string(realpath((folder.empty() ? "." : folder).c_str(), resolved) ? resolved : folder.c_str()) +
        "/../../bin/nubiscope";
    std::fprintf(stderr, "%s\n", program.c_str());
    // Each ' becomes '\'' inside single quotes, so SplitCommandLine returns the path as one word:
    // /a'b becomes '/a'\''b'.
    std::string line = "'";
    for (char c : program)
        line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += "'";
    return StartProcess(line);
}
