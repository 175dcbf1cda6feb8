/*
 * Implements a spooler that keeps its ports, printers, drivers and queued jobs in one JSON state
 * file inside a spooler folder, along with helpers shared with other spoolers: name rules,
 * state-file locking and ownership, and driver data storage. Reads go through
 * SpoolerStateFile::Read. Changes go through ModifyState, which parses the file under an flock on
 * the folder's .lock, lets a callback edit a State and writes the whole file back. Configuration
 * changes raise a generation number that the change watcher polls. A job's data is written to
 * jobs/<id>.bin before the job is recorded. DeliverQueued then sends an online printer's jobs in
 * order to a TCP/IP host or to the FILE folder, removing each job only after delivery succeeds.
 */
#include "platform/EmbeddedSpooler.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <netdb.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Config.h"
#include "base/Lib_Log.h"
#include "base/Timing.h"
#include "base/WholeFile.h"
#include "platform/SpoolerJson.h"

using json = nlohmann::json;
using spoolerjson::I;
using spoolerjson::ParseState;
using spoolerjson::Q;
using spoolerjson::S;
using spoolerjson::SameName;
using namespace std::chrono_literals;

namespace {

// How often a change watcher looks at the state (and retries queued jobs).
constexpr std::chrono::milliseconds kWatchPeriod = 1000ms;
// Connecting to a TCP/IP port's host, and each blocking send/drain step after that.
constexpr std::chrono::milliseconds kConnectTimeout = 5000ms;
constexpr std::chrono::milliseconds kSendTimeout = 30000ms;

// Joined to the spooler folder by SpoolerStateFile::FilePath, so each folder holds exactly one
// state file.
const char kStateFileName[] = "spooler.json";

} // namespace

// A printer name needs a non-blank character, at most 220 UTF-16 units, and no comma, backslash,
// CR or LF. For example "Office\\A" is refused while "Office A" passes.
bool SpoolerRules::ValidPrinterName(const QString& name) {
    return !name.trimmed().isEmpty() && name.size() <= 220 && !name.contains(QLatin1Char(',')) &&
           !name.contains(QLatin1Char('\\')) && !name.contains(QLatin1Char('\n')) &&
           !name.contains(QLatin1Char('\r'));
}
// Port names are held to 63 units and forbid only comma and LF, so a backslash or CR that a
// printer name refuses is accepted here.
bool SpoolerRules::ValidPortName(const QString& name) {
    return !name.trimmed().isEmpty() && name.size() <= 63 && !name.contains(QLatin1Char(',')) &&
           !name.contains(QLatin1Char('\n'));
}

namespace {
using SpoolerRules::ValidPortName;
using SpoolerRules::ValidPrinterName;

// Records the code and text as the spooler's last error and returns false, so callers can end with
// `return Fail(...)`.
bool Fail(int code, const QString& text = {}) {
    SetSpoolerLastError(code, text);
    return false;
}
// Every public operation that succeeds calls this, so a stale error from an earlier call is never
// left behind.
void Ok() {
    SetSpoolerLastError(SpoolerError::Success);
}

// Sends `data` to host:port and waits for the receiver to close its side (it reads until we
// close ours), so a successful return means the receiver has the whole stream.
bool SendToSocket(const QString& host, int port, const QByteArray& data, QString& error) {
    // AF_UNSPEC lets the lookup return both IPv4 and IPv6 addresses; each one is tried below.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const QByteArray h = host.toUtf8(), p = QByteArray::number(port);
    // A lookup failure reports the resolver's text, and no socket is ever opened.
    if (int rc = getaddrinfo(h.constData(), p.constData(), &hints, &res); rc != 0) {
        error = QString::fromUtf8(gai_strerror(rc));
        return false;
    }
    int fd = -1;
    const int connectMs = Timing::TimerMs(kConnectTimeout);
    // Walks the resolved addresses until one connects. `error` keeps the text of the last failure
    // when none does.
    for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
        // The socket is non-blocking so that connect can be bounded by kConnectTimeout through
        // poll, instead of by the system's own connect timeout.
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0)
            continue;
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        // EINPROGRESS means the connect goes on in the background. A writable socket only says it
        // finished, and SO_ERROR tells whether it was accepted or refused.
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd pfd{fd, POLLOUT, 0};
            // A poll timeout (0) or a poll error (-1) both count as failure, and the branch below
            // labels either one ETIMEDOUT.
            rc = ::poll(&pfd, 1, connectMs) == 1 ? 0 : -1;
            int soerr = 0;
            socklen_t len = sizeof soerr;
            if (rc == 0 && (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0)) {
                errno = soerr;
                rc = -1;
            } else if (rc != 0) {
                errno = ETIMEDOUT;
            }
        }
        if (rc != 0) {
            error = QString::fromLocal8Bit(std::strerror(errno));
            ::close(fd);
            fd = -1;
        }
    }
    // The address list is freed whether or not a connection was made, before the send phase
    // starts.
    freeaddrinfo(res);
    if (fd < 0)
        return false;

    const int sendMs = Timing::TimerMs(kSendTimeout);
    qsizetype sent = 0;
    bool ok = true;
    // Partial sends advance `sent`, EINTR retries at once, and EAGAIN waits up to kSendTimeout for
    // room. Any other error ends the loop. MSG_NOSIGNAL makes a closed peer yield EPIPE instead of
    // a SIGPIPE that would end the process.
    while (sent < data.size()) {
        ssize_t n =
            ::send(fd, data.constData() + sent, static_cast<size_t>(data.size() - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pfd{fd, POLLOUT, 0};
            if (::poll(&pfd, 1, sendMs) == 1)
                continue;
            errno = ETIMEDOUT;
        }
        error = QString::fromLocal8Bit(std::strerror(errno));
        ok = false;
        break;
    }
    if (ok) {
        ::shutdown(fd, SHUT_WR);
        char buf[512];
        for (;;) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, sendMs) != 1)
                break; // a receiver that keeps its side open has the data all the same
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0 || (n < 0 && errno == EINTR))
                continue;
            break;
        }
    }
    ::close(fd);
    // Only the send phase decides the result; the drain never turns a completed send into a
    // failure.
    return ok;
}

// The paper forms of the spooler, in the order of the standard paper numbers (form k is paper
// number k + 1). Sizes in thousandths of a millimetre.
const struct {
    // The name callers see, which MergeDevMode matches through SameName.
    const char* name;
    // For example A4 is 210000 x 297000, i.e. 210 x 297 mm. Dev modes store these divided by 100,
    // in tenths of a millimetre.
    int w, h;
} kForms[] = {
    {"Letter", 215900, 279400},       {"Letter Small", 215900, 279400},
    {"Tabloid", 279400, 431800},      {"Ledger", 431800, 279400},
    {"Legal", 215900, 355600},        {"Statement", 139700, 215900},
    {"Executive", 184150, 266700},    {"A3", 297000, 420000},
    {"A4", 210000, 297000},           {"A4 Small", 210000, 297000},
    {"A5", 148000, 210000},           {"B4 (JIS)", 257000, 364000},
    {"B5 (JIS)", 182000, 257000},     {"Folio", 215900, 330200},
    {"Quarto", 215000, 275000},       {"10x14", 254000, 355600},
    {"11x17", 279400, 431800},        {"Note", 215900, 279400},
    {"Envelope #9", 98425, 225425},   {"Envelope #10", 104775, 241300},
    {"Envelope #11", 114300, 263525}, {"Envelope #12", 120650, 279400},
    {"Envelope #14", 127000, 292100}, {"C size sheet", 431800, 558800},
    {"D size sheet", 558800, 863600}, {"E size sheet", 863600, 1117600},
    {"Envelope DL", 110000, 220000},  {"Envelope C5", 162000, 229000},
};
// The flags value given to every form that BuiltInForms returns.
constexpr int kFormBuiltIn = 1;
// Paper number MergeDevMode stores for a width and length that match none of kForms.
constexpr int kPaperUser = 256;
// Paper numbers are 1-based, so this selects kForms[8].
constexpr int kDefaultPaper = 9; // A4

// Used for new printers and DefaultDevMode. Width and length are filled from A4 as 2100 and 2970
// (210000 / 100), but only the form name and paper size bits are set in `fields`.
SpoolerDevMode InitialDevMode() {
    SpoolerDevMode dm;
    dm.fields = SpoolerDevMode::kFormName | SpoolerDevMode::kPaperSize;
    dm.formName = QString::fromLatin1(kForms[kDefaultPaper - 1].name);
    dm.paperSize = kDefaultPaper;
    dm.paperWidth = kForms[kDefaultPaper - 1].w / 100;
    dm.paperLength = kForms[kDefaultPaper - 1].h / 100;
    return dm;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// SpoolerStateFile

SpoolerStateFile::SpoolerStateFile(QString fileName, QString folder)
    : m_FileName(std::move(fileName)), m_Folder(std::move(folder)) {}

// An empty folder falls back to the "spooler" folder under the data path. State, locks, jobs, FILE
// output and drivers all live below it.
QString SpoolerStateFile::Folder() const {
    return m_Folder.isEmpty() ? Paths::DataPath(QStringLiteral("spooler")) : m_Folder;
}

QString SpoolerStateFile::FilePath() const {
    return Folder() + QLatin1Char('/') + m_FileName;
}

// KeepOwner runs only on a folder made here; an existing folder is left as it is.
bool SpoolerStateFile::EnsureFolder() const {
    const QString folder = Folder();
    if (QFileInfo(folder).isDir())
        return true;
    if (!Paths::MakeDir(folder))
        return false;
    KeepOwner(folder);
    return true;
}

// Acts only when running as root. It gives the path to the owner of the folder that holds the
// spooler folder, so the user can still open files a root process created. If that folder is
// root-owned or stat fails, nothing changes. lchown changes a link itself, never its target, and a
// failure is only logged.
void SpoolerStateFile::KeepOwner(const QString& path) const {
    if (::geteuid() != 0)
        return;
    // The owner is the one of the folder that holds the spooler folder (the data folder).
    struct stat owner {};
    const QByteArray parent = QFile::encodeName(QFileInfo(Folder()).absolutePath());
    if (::stat(parent.constData(), &owner) != 0 || owner.st_uid == 0)
        return;
    const QByteArray p = QFile::encodeName(path);
    if (::lchown(p.constData(), owner.st_uid, owner.st_gid) != 0)
        TLog::Warn(QStringLiteral("无法设置文件所有者：%1").arg(path));
}

// Returns false for an empty path, a file outside the folder, or a failed unlink.
bool SpoolerStateFile::RemoveOwnFile(const QString& path) const {
    if (path.isEmpty())
        return false;
    // The folder that holds the file, with every link resolved, must lie below ours (a linked
    // subfolder could lead anywhere); unlink() then removes the name itself, never a link target.
    const QString folder = QFileInfo(Folder()).canonicalFilePath();
    const QFileInfo file(path);
    const QString parent = QFileInfo(file.absolutePath()).canonicalFilePath();
    // Appending '/' to both paths keeps ".../spooler2" from passing as inside ".../spooler". A
    // missing folder gives an empty canonical path, which also refuses.
    if (folder.isEmpty() || parent.isEmpty() ||
        !QString(parent + QLatin1Char('/')).startsWith(QString(folder + QLatin1Char('/'))))
        return false;
    return ::unlink(QFile::encodeName(parent + QLatin1Char('/') + file.fileName()).constData()) == 0;
}

namespace {

// An exclusive lock on <folder>/<name> for the life of the object.
class FolderLock {
public:
    // The lock file is created with mode 0600. O_NOFOLLOW makes open fail on a symbolic link,
    // which leaves Held() false.
    explicit FolderLock(const QString& folder, const char* name = ".lock") {
        const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + QLatin1String(name));
        // Never through a link: the folder is the user's, the process may be root.
        m_Fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_Fd >= 0) {
            // Blocks until no other descriptor holds the lock, and starts the wait again when a
            // signal interrupts it.
            while (::flock(m_Fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FolderLock() {
        if (m_Fd >= 0)
            ::close(m_Fd); // releases the lock
    }
    // Read and Modify give up when this is false, so an unopenable lock file makes the whole
    // spooler unavailable.
    bool Held() const { return m_Fd >= 0; }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int m_Fd = -1;
};

} // namespace

// Reads under the same folder lock that Modify holds, so it never sees the file while another
// process or object on this folder is rewriting it. A missing state file is success with empty
// text.
bool SpoolerStateFile::Read(QByteArray& text) const {
    text.clear();
    if (!EnsureFolder())
        return false;
    FolderLock lock(Folder());
    if (!lock.Held())
        return false;
    QFile f(FilePath());
    if (!f.exists())
        return true;
    if (!f.open(QIODevice::ReadOnly))
        return false;
    text = f.readAll();
    return true;
}

// The previous copy is removed first because QFile::copy does not overwrite an existing file.
void SpoolerStateFile::SetAside() const {
    const QString aside = FilePath() + QStringLiteral(".broken");
    QFile::remove(aside);
    QFile::copy(FilePath(), aside);
    TLog::Warn(QStringLiteral("打印系统状态文件损坏，已另存为：%1").arg(aside));
}

// Read, change and write happen under one lock, so two writers cannot lose each other's edits.
bool SpoolerStateFile::Modify(const std::function<bool(QByteArray& text)>& change) const {
    if (!EnsureFolder())
        return false;
    FolderLock lock(Folder());
    if (!lock.Held())
        return false;
    QByteArray text;
    {
        QFile f(FilePath());
        if (f.exists()) {
            if (!f.open(QIODevice::ReadOnly))
                return false;
            text = f.readAll();
        }
    }
    // A change that declines writes nothing, yet the result stays true. True only means the folder
    // was usable; ModifyState tracks separately whether anything changed.
    if (!change(text))
        return true;
    if (WholeFile::Save(FilePath(), text) != 0)
        return false;
    // Ownership of the state file and the lock file is fixed after every write, so a later run as
    // the user can still open both.
    KeepOwner(FilePath());
    KeepOwner(Folder() + QStringLiteral("/.lock"));
    return true;
}

// ---------------------------------------------------------------------------------------------
// State

struct EmbeddedSpooler::State {
    // A queued job. `id` comes from State::nextJob and is unique across all printers of the
    // folder.
    struct Job {
        int id = 0;
        QString document;
        QString file; // relative to the spooler folder
    };
    // devMode starts from InitialDevMode before DevModeFromJson reads the stored mode. jobs is in
    // arrival order, and delivery takes the front.
    struct Printer {
        SpoolerPrinter info;
        SpoolerDevMode devMode = InitialDevMode();
        std::vector<Job> jobs;
    };
    using Driver = spoolerjson::DriverEntry;
    // Rises only on configuration changes. WriteRaw and DeliverQueued pass configChange false, so
    // queue traffic does not wake the change watcher.
    qint64 generation = 0;
    // Never below 1 after loading, so a job id is at least 1 and WriteRaw can use 0 for "no job".
    int nextJob = 1;
    std::vector<SpoolerPort> ports;
    std::vector<Printer> printers;
    std::vector<Driver> drivers;

    // Returns the first SameName match. The pointer stays valid only until `printers` is changed.
    Printer* FindPrinter(const QString& name) {
        for (auto& p : printers)
            if (SameName(p.info.name, name))
                return &p;
        return nullptr;
    }
    const SpoolerPort* FindPort(const QString& name) const {
        for (const auto& p : ports)
            if (SameName(p.name, name))
                return &p;
        return nullptr;
    }
    Driver* FindDriver(const QString& name) {
        for (auto& d : drivers)
            if (SameName(d.info.name, name))
                return &d;
        return nullptr;
    }
    // The FILE port always exists without an entry in `ports`, which also makes its name
    // unavailable for a TCP/IP port.
    bool PortExists(const QString& name) const {
        return SameName(name, QLatin1String(kFilePortName)) || FindPort(name) != nullptr;
    }

    // Missing keys get defaults: generation 0, nextJob 1, online true and empty lists.
    static State FromJson(const json& j) {
        State s;
        s.generation = j.value("generation", qint64(0));
        s.nextJob = std::max(1, I(j, "nextJob", 1));
        s.ports = spoolerjson::PortsFromJson(j);
        s.drivers = spoolerjson::DriversFromJson(j);
        for (const auto& p : j.value("printers", json::array())) {
            Printer pr;
            pr.info.name = Q(p, "name");
            pr.info.port = Q(p, "port");
            pr.info.driver = Q(p, "driver");
            pr.info.comment = Q(p, "comment");
            pr.info.printProcessor = Q(p, "printProcessor");
            pr.info.online = p.value("online", true);
            spoolerjson::DevModeFromJson(p, pr.devMode);
            // A job's data is always jobs/<id>.bin; a path stored in the file is never used.
            for (const auto& jb : p.value("jobs", json::array()))
                pr.jobs.push_back(
                    Job{I(jb, "id"), Q(jb, "document"), QStringLiteral("jobs/%1.bin").arg(I(jb, "id"))});
            s.printers.push_back(pr);
        }
        return s;
    }

    // Each job's file path is written but never read back, because FromJson rebuilds it from the
    // id.
    json ToJson() const {
        json j;
        j["format"] = 1;
        j["generation"] = generation;
        j["nextJob"] = nextJob;
        j["ports"] = spoolerjson::PortsToJson(ports);
        j["drivers"] = spoolerjson::DriversToJson(drivers);
        j["printers"] = json::array();
        for (const auto& p : printers) {
            json jobs = json::array();
            for (const auto& jb : p.jobs)
                jobs.push_back({{"id", jb.id}, {"document", S(jb.document)}, {"file", S(jb.file)}});
            j["printers"].push_back({{"name", S(p.info.name)},
                                     {"port", S(p.info.port)},
                                     {"driver", S(p.info.driver)},
                                     {"comment", S(p.info.comment)},
                                     {"printProcessor", S(p.info.printProcessor)},
                                     {"online", p.info.online},
                                     {"devMode", spoolerjson::DevModeToJson(p.devMode)},
                                     {"jobs", jobs}});
        }
        return j;
    }
};

// Fails only when the folder or its lock is unusable. Unparseable text gives an empty State and
// success.
bool EmbeddedSpooler::ReadState(State& state) const {
    QByteArray text;
    if (!m_State.Read(text))
        return Fail(SpoolerError::ServiceUnavailable, QStringLiteral("打印系统目录不可用：%1").arg(Folder()));
    json j;
    if (!ParseState(text, j)) {
        // ModifyState sets the broken file aside; readers see an empty spooler until then.
        state = State{};
        return true;
    }
    state = State::FromJson(j);
    return true;
}

// Returns true only when `change` accepted and the new text was saved. A declined change returns
// false without setting an error, so callers record their own code. A broken file is set aside and
// replaced by whatever the change writes on top of an empty object.
bool EmbeddedSpooler::ModifyState(const std::function<bool(State&)>& change, bool configChange) {
    bool changed = false;
    const bool ok = m_State.Modify([&](QByteArray& text) {
        json j;
        if (!ParseState(text, j)) {
            m_State.SetAside();
            j = json::object();
        }
        State s = State::FromJson(j);
        if (!change(s))
            return false;
        if (configChange)
            ++s.generation;
        // Rewritten with a one-space indent.
        text = QByteArray::fromStdString(s.ToJson().dump(1));
        changed = true;
        return true;
    });
    if (!ok)
        return Fail(SpoolerError::ServiceUnavailable, QStringLiteral("打印系统目录不可用：%1").arg(Folder()));
    return changed;
}

// Gives -1 when the file is unreadable or unparseable. The change watcher's snapshot is this
// number as a string, so a move to or from -1 also counts as a change.
qint64 EmbeddedSpooler::Generation() const {
    QByteArray text;
    if (!m_State.Read(text))
        return -1;
    json j;
    if (!ParseState(text, j))
        return -1;
    return j.value("generation", qint64(0));
}

// ---------------------------------------------------------------------------------------------

EmbeddedSpooler::EmbeddedSpooler(QString folder)
    : m_State(QString::fromLatin1(kStateFileName), std::move(folder)) {}

// The watcher is stopped first, because its callbacks call back into this object.
EmbeddedSpooler::~EmbeddedSpooler() {
    m_Watcher.Stop();
}

// The port number must be 1 to 65535, and the host is stored trimmed. A duplicate name, FILE
// included, gives AlreadyExists; a code set inside the lambda takes priority over `ok`.
bool EmbeddedSpooler::AddTcpIpPort(const QString& name, const QString& host, int portNumber) {
    if (!ValidPortName(name) || host.trimmed().isEmpty() || portNumber <= 0 || portNumber > 65535)
        return Fail(SpoolerError::InvalidParameter);
    int code = 0;
    bool ok = ModifyState([&](State& s) {
        if (s.PortExists(name)) {
            code = SpoolerError::AlreadyExists;
            return false;
        }
        s.ports.push_back(SpoolerPort{name, host.trimmed(), portNumber, QLatin1String(kTcpIpPortMonitor)});
        return true;
    });
    if (code)
        return Fail(code);
    if (ok)
        Ok();
    return ok;
}

std::optional<SpoolerPort> EmbeddedSpooler::GetPort(const QString& name) {
    State s;
    if (!ReadState(s))
        return std::nullopt;
    // The state is read even for FILE, so an unusable folder fails here too. FILE is built on the
    // fly, with no host and port 0.
    if (SameName(name, QLatin1String(kFilePortName))) {
        Ok();
        return SpoolerPort{QLatin1String(kFilePortName), {}, 0, QLatin1String(kLocalPortMonitor)};
    }
    if (const SpoolerPort* p = s.FindPort(name)) {
        Ok();
        return *p;
    }
    Fail(SpoolerError::UnknownPort);
    return std::nullopt;
}

std::vector<SpoolerPort> EmbeddedSpooler::EnumPorts() {
    State s;
    if (!ReadState(s))
        return {};
    std::vector<SpoolerPort> ports;
    // FILE is always listed first, before the stored TCP/IP ports.
    ports.push_back(SpoolerPort{QLatin1String(kFilePortName), {}, 0, QLatin1String(kLocalPortMonitor)});
    ports.insert(ports.end(), s.ports.begin(), s.ports.end());
    Ok();
    return ports;
}

// Checks run in this order: name clash, port, then driver. The stored port and driver take the
// spelling of their entries, so a request for "lpt-office" records "LPT-Office" when that is the
// port's name.
bool EmbeddedSpooler::AddPrinter(const SpoolerPrinter& printer) {
    if (!ValidPrinterName(printer.name))
        return Fail(SpoolerError::InvalidPrinterName);
    int code = 0;
    bool ok = ModifyState([&](State& s) {
        if (s.FindPrinter(printer.name))
            code = SpoolerError::PrinterAlreadyExists;
        else if (!s.PortExists(printer.port))
            code = SpoolerError::UnknownPort;
        else if (!s.FindDriver(printer.driver))
            code = SpoolerError::UnknownPrinterDriver;
        if (code)
            return false;
        State::Printer p;
        p.info = printer;
        p.info.jobCount = 0;
        p.info.driver = s.FindDriver(printer.driver)->info.name;
        p.info.port = SameName(printer.port, QLatin1String(kFilePortName))
                          ? QString::fromLatin1(kFilePortName)
                          : s.FindPort(printer.port)->name;
        s.printers.push_back(p);
        return true;
    });
    if (code)
        return Fail(code);
    if (ok)
        Ok();
    return ok;
}

// Job files are removed only after the state is written without the printer, so a failed write
// leaves every job with its data. The removal happens outside the lock.
bool EmbeddedSpooler::DeletePrinter(const QString& name) {
    int code = 0;
    QStringList files;
    bool ok = ModifyState([&](State& s) {
        for (auto it = s.printers.begin(); it != s.printers.end(); ++it) {
            if (SameName(it->info.name, name)) {
                for (const auto& jb : it->jobs)
                    files << jb.file;
                s.printers.erase(it);
                return true;
            }
        }
        code = SpoolerError::InvalidPrinterName;
        return false;
    });
    if (code)
        return Fail(code);
    for (const QString& f : files)
        QFile::remove(Folder() + QLatin1Char('/') + f);
    if (ok)
        Ok();
    return ok;
}

// jobCount is never stored; it is the length of the printer's job list at read time.
std::optional<SpoolerPrinter> EmbeddedSpooler::GetPrinter(const QString& name) {
    State s;
    if (!ReadState(s))
        return std::nullopt;
    if (State::Printer* p = s.FindPrinter(name)) {
        SpoolerPrinter info = p->info;
        info.jobCount = static_cast<int>(p->jobs.size());
        Ok();
        return info;
    }
    Fail(SpoolerError::InvalidPrinterName);
    return std::nullopt;
}

std::vector<SpoolerPrinter> EmbeddedSpooler::EnumPrinters() {
    State s;
    if (!ReadState(s))
        return {};
    std::vector<SpoolerPrinter> out;
    for (const auto& p : s.printers) {
        SpoolerPrinter info = p.info;
        info.jobCount = static_cast<int>(p.jobs.size());
        out.push_back(info);
    }
    Ok();
    return out;
}

namespace {

// Applies `change` to the printer `name`; `change` returns an error code (0 = changed).
template <class StateT, class F> bool ChangePrinter(StateT& state, const QString& name, F change) {
    int code = 0;
    bool ok = state([&](auto& s) {
        auto* p = s.FindPrinter(name);
        if (!p) {
            code = SpoolerError::InvalidPrinterName;
            return false;
        }
        code = change(s, *p);
        return code == 0;
    });
    if (code)
        return Fail(code);
    if (ok)
        Ok();
    return ok;
}

} // namespace

// After the port changes, queued jobs are tried at once on the new port.
bool EmbeddedSpooler::SetPrinterPort(const QString& name, const QString& port) {
    auto modify = [this](const std::function<bool(State&)>& f) { return ModifyState(f); };
    bool ok = ChangePrinter(modify, name, [&](State& s, State::Printer& p) {
        if (!s.PortExists(port))
            return SpoolerError::UnknownPort;
        p.info.port = SameName(port, QLatin1String(kFilePortName)) ? QString::fromLatin1(kFilePortName)
                                                                   : s.FindPort(port)->name;
        return 0;
    });
    if (ok)
        DeliverQueued(name);
    return ok;
}

// Renaming to the same name or a case variant is allowed, since `other` is then the printer
// itself. Queued jobs stay with the printer under its new name.
bool EmbeddedSpooler::RenamePrinter(const QString& name, const QString& newName) {
    if (!ValidPrinterName(newName))
        return Fail(SpoolerError::InvalidPrinterName);
    auto modify = [this](const std::function<bool(State&)>& f) { return ModifyState(f); };
    return ChangePrinter(modify, name, [&](State& s, State::Printer& p) {
        State::Printer* other = s.FindPrinter(newName);
        if (other && other != &p)
            return SpoolerError::PrinterAlreadyExists;
        p.info.name = newName;
        return 0;
    });
}

bool EmbeddedSpooler::SetPrinterComment(const QString& name, const QString& comment) {
    auto modify = [this](const std::function<bool(State&)>& f) { return ModifyState(f); };
    return ChangePrinter(modify, name, [&](State&, State::Printer& p) {
        p.info.comment = comment;
        return 0;
    });
}

bool EmbeddedSpooler::SetPrinterDriver(const QString& name, const QString& driver) {
    auto modify = [this](const std::function<bool(State&)>& f) { return ModifyState(f); };
    return ChangePrinter(modify, name, [&](State& s, State::Printer& p) {
        State::Driver* d = s.FindDriver(driver);
        if (!d)
            return SpoolerError::UnknownPrinterDriver;
        p.info.driver = d->info.name;
        return 0;
    });
}

// Only going online flushes the queue; going offline keeps the jobs queued.
bool EmbeddedSpooler::SetPrinterOnline(const QString& name, bool online) {
    auto modify = [this](const std::function<bool(State&)>& f) { return ModifyState(f); };
    bool ok = ChangePrinter(modify, name, [&](State&, State::Printer& p) {
        p.info.online = online;
        return 0;
    });
    if (ok && online)
        DeliverQueued(name);
    return ok;
}

// An unknown printer gives 0, with the error left set by GetPrinter.
int EmbeddedSpooler::JobCount(const QString& name) {
    std::optional<SpoolerPrinter> p = GetPrinter(name);
    return p ? p->jobCount : 0;
}

// Returns every kForms entry in table order, so list index i is paper number i + 1.
std::vector<SpoolerForm> EmbeddedSpooler::BuiltInForms() {
    std::vector<SpoolerForm> forms;
    for (const auto& f : kForms)
        forms.push_back(SpoolerForm{QString::fromLatin1(f.name), kFormBuiltIn, f.w, f.h});
    return forms;
}

// Every existing printer gets the same list; the printer is only checked to exist.
std::vector<SpoolerForm> EmbeddedSpooler::EnumForms(const QString& printer) {
    if (!GetPrinter(printer))
        return {};
    return BuiltInForms();
}

// Paper numbers 1 through the number of forms (28), one per kForms entry.
std::vector<int> EmbeddedSpooler::SupportedPapers(const QString& printer) {
    if (!GetPrinter(printer))
        return {};
    std::vector<int> papers;
    for (int i = 1; i <= static_cast<int>(std::size(kForms)); ++i)
        papers.push_back(i);
    return papers;
}

std::optional<SpoolerDevMode> EmbeddedSpooler::GetDefaultDevMode(const QString& printer) {
    State s;
    if (!ReadState(s))
        return std::nullopt;
    if (State::Printer* p = s.FindPrinter(printer)) {
        Ok();
        return p->devMode;
    }
    Fail(SpoolerError::InvalidPrinterName);
    return std::nullopt;
}

SpoolerDevMode EmbeddedSpooler::DefaultDevMode() {
    return InitialDevMode();
}

// Uses the first field set among form name, paper size, and width with length, and ignores the
// rest. An unknown form name fails without looking at the paper size. Sizes are in tenths of a
// millimetre and match within 2. For example 2159 x 2794 gives Letter (paper 1) before Letter
// Small. 2100 x 2970 gives A4 (paper 9). 1000 x 1500 gives paper 256 with that size kept.
bool EmbeddedSpooler::MergeDevMode(const SpoolerDevMode& mode, SpoolerDevMode& merged) {
    const auto forms = BuiltInForms();
    merged = SpoolerDevMode{};
    int index = -1;
    if (mode.fields & SpoolerDevMode::kFormName) {
        for (size_t i = 0; i < forms.size() && index < 0; ++i)
            if (SameName(forms[i].name, mode.formName))
                index = static_cast<int>(i);
    } else if (mode.fields & SpoolerDevMode::kPaperSize) {
        if (mode.paperSize >= 1 && mode.paperSize <= static_cast<int>(forms.size()))
            index = mode.paperSize - 1;
    } else if ((mode.fields & SpoolerDevMode::kPaperWidth) && (mode.fields & SpoolerDevMode::kPaperLength)) {
        if (mode.paperWidth <= 0 || mode.paperLength <= 0)
            return false;
        for (size_t i = 0; i < forms.size() && index < 0; ++i)
            if (std::abs(forms[i].width / 100 - mode.paperWidth) <= 2 &&
                std::abs(forms[i].height / 100 - mode.paperLength) <= 2)
                index = static_cast<int>(i);
        if (index < 0) {
            merged.fields =
                SpoolerDevMode::kPaperSize | SpoolerDevMode::kPaperWidth | SpoolerDevMode::kPaperLength;
            merged.paperSize = kPaperUser;
            merged.paperWidth = mode.paperWidth;
            merged.paperLength = mode.paperLength;
            return true;
        }
    }
    if (index < 0)
        return false;
    merged.fields = SpoolerDevMode::kFormName | SpoolerDevMode::kPaperSize;
    merged.formName = forms[index].name;
    merged.paperSize = index + 1;
    merged.paperWidth = forms[index].width / 100;
    merged.paperLength = forms[index].height / 100;
    return true;
}

// The mode is normalised before the lock is taken. An invalid mode fails with InvalidParameter,
// even for an unknown printer.
bool EmbeddedSpooler::SetDefaultDevMode(const QString& printer, const SpoolerDevMode& mode) {
    SpoolerDevMode merged;
    if (!MergeDevMode(mode, merged))
        return Fail(SpoolerError::InvalidParameter);
    auto modify = [this](const std::function<bool(State&)>& f) { return ModifyState(f); };
    return ChangePrinter(modify, printer, [&](State&, State::Printer& p) {
        p.devMode = merged;
        return 0;
    });
}

std::vector<SpoolerDriver> EmbeddedSpooler::EnumDrivers() {
    State s;
    if (!ReadState(s))
        return {};
    std::vector<SpoolerDriver> out;
    for (const auto& d : s.drivers)
        out.push_back(d.info);
    Ok();
    return out;
}

// A .ppd, .gpd or .xml file is its own data file. For any other file, the file's folder and its
// subfolders are searched pattern by pattern, in the order `order` chooses, and the first match in
// sorted order wins. With no match the package file itself is used. A path that is not a file
// gives an empty string.
QString EmbeddedSpooler::FindDriverDataFile(const QString& packageFile, SpoolerRules::DriverDataOrder order) {
    const QFileInfo info(packageFile);
    if (!info.isFile())
        return {};
    const QString suffix = info.suffix().toLower();
    if (suffix == QLatin1String("ppd") || suffix == QLatin1String("gpd") || suffix == QLatin1String("xml"))
        return info.absoluteFilePath();
    const bool ppdFirst = order == SpoolerRules::DriverDataOrder::PpdFirst;
    for (const char* pattern : {ppdFirst ? "*.ppd" : "*.gpd", ppdFirst ? "*.gpd" : "*.ppd", "*.xml"}) {
        QStringList found;
        QDirIterator it(info.absolutePath(), {QString::fromLatin1(pattern)}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            found << it.next();
        if (!found.isEmpty()) {
            found.sort();
            return found.first();
        }
    }
    return info.absoluteFilePath();
}

// Copies the chosen data file, under its own file name, into <subFolder>/<16 hex digits of the
// SHA-1 of the upper-cased name>. Names differing only in case therefore share a folder. A comma
// or a blank name is refused.
bool SpoolerRules::StoreDriverDataFile(const SpoolerStateFile& state, const QString& subFolder,
                                       const QString& driverName, const QString& packageFile,
                                       DriverDataOrder order, QString& target) {
    if (driverName.trimmed().isEmpty() || driverName.contains(QLatin1Char(',')))
        return Fail(SpoolerError::InvalidParameter);
    if (!QFileInfo(packageFile).isFile())
        return Fail(SpoolerError::FileNotFound,
                    QStringLiteral("%1：%2").arg(SpoolerErrorText(2), packageFile));
    const QString source = EmbeddedSpooler::FindDriverDataFile(packageFile, order);
    // The driver's files live under a folder named by a hash of the name, never by the name.
    const QByteArray id =
        QCryptographicHash::hash(driverName.toUpper().toUtf8(), QCryptographicHash::Sha1).toHex();
    const QString dir =
        state.Folder() + QLatin1Char('/') + subFolder + QLatin1Char('/') + QString::fromLatin1(id.left(16));
    if (!state.EnsureFolder() || !Paths::MakeDir(dir))
        return Fail(SpoolerError::AccessDenied, QStringLiteral("%1：%2").arg(SpoolerErrorText(5), dir));
    // Ownership is fixed on both the subFolder and the hash folder, since MakeDir may have created
    // either.
    state.KeepOwner(QFileInfo(dir).absolutePath());
    state.KeepOwner(dir);
    target = dir + QLatin1Char('/') + QFileInfo(source).fileName();
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return Fail(SpoolerError::AccessDenied, QStringLiteral("%1：%2").arg(SpoolerErrorText(5), source));
    if (WholeFile::Save(target, in.readAll()) != 0)
        return Fail(SpoolerError::WriteFault, target);
    state.KeepOwner(target);
    return true;
}

// Uses GpdFirst order. On reinstall the old data file is removed through RemoveOwnFile, which
// refuses any path outside the spooler folder. The version is scanned before the lock is taken.
bool EmbeddedSpooler::InstallDriver(const QString& driverName, const QString& packageFile) {
    QString target;
    if (!SpoolerRules::StoreDriverDataFile(m_State, QStringLiteral("drivers"), driverName, packageFile,
                                           SpoolerRules::DriverDataOrder::GpdFirst, target))
        return false;
    const QString version = ScanDriverVersion(target, driverName).version;
    bool ok = ModifyState([&](State& s) {
        if (State::Driver* d = s.FindDriver(driverName)) {
            // A driver installed again is replaced; printers keep using it under its old name.
            if (d->info.dataFile != target)
                m_State.RemoveOwnFile(d->info.dataFile);
            d->info.dataFile = target;
            d->info.version = version;
            d->package = QFileInfo(packageFile).absoluteFilePath();
        } else {
            s.drivers.push_back(State::Driver{SpoolerDriver{driverName, target, version},
                                              QFileInfo(packageFile).absoluteFilePath()});
        }
        return true;
    });
    if (ok)
        Ok();
    return ok;
}

// Returns -1 for an unknown printer, 0 for any other failure, and otherwise the new job id (at
// least 1).
int EmbeddedSpooler::WriteRaw(const QString& printer, const QByteArray& data, const QString& documentName) {
    if (!GetPrinter(printer))
        return -1;
    const QString jobsDir = Folder() + QStringLiteral("/jobs");
    if (!Paths::MakeDir(jobsDir)) {
        Fail(SpoolerError::AccessDenied, jobsDir);
        return 0;
    }
    m_State.KeepOwner(jobsDir);
    // The data goes to its file before the job is recorded, so a recorded job always has it.
    const QString tmpName =
        QStringLiteral("jobs/incoming-%1-%2.tmp").arg(::getpid()).arg(QDateTime::currentMSecsSinceEpoch());
    if (WholeFile::Save(Folder() + QLatin1Char('/') + tmpName, data) != 0) {
        Fail(SpoolerError::WriteFault, tmpName);
        return 0;
    }
    int jobId = 0;
    int code = 0;
    // The rename happens inside the lock, so the id and the jobs/<id>.bin file appear together.
    // configChange is false, so the generation does not move.
    ModifyState(
        [&](State& s) {
            State::Printer* p = s.FindPrinter(printer);
            if (!p) {
                code = SpoolerError::InvalidPrinterName;
                return false;
            }
            jobId = s.nextJob++;
            const QString file = QStringLiteral("jobs/%1.bin").arg(jobId);
            if (!QFile::rename(Folder() + QLatin1Char('/') + tmpName, Folder() + QLatin1Char('/') + file)) {
                code = SpoolerError::WriteFault;
                jobId = 0;
                return false;
            }
            m_State.KeepOwner(Folder() + QLatin1Char('/') + file);
            p->jobs.push_back(State::Job{jobId, documentName, file});
            return true;
        },
        false);
    // A code of 0 here means ModifyState itself failed, reported as ServiceUnavailable. The
    // temporary file is removed in every failure case.
    if (jobId == 0) {
        QFile::remove(Folder() + QLatin1Char('/') + tmpName);
        Fail(code ? code : SpoolerError::ServiceUnavailable);
        return code == SpoolerError::InvalidPrinterName ? -1 : 0;
    }
    // Delivery is tried at once. An offline or unreachable printer leaves the job queued, and the
    // call still succeeds.
    DeliverQueued(printer);
    Ok();
    return jobId;
}

int EmbeddedSpooler::PrintTestPage(const QString& printer) {
    const std::optional<SpoolerPrinter> p = GetPrinter(printer);
    if (!p)
        return -1;
    return WriteRaw(printer, TestPageDocument(*p, QDateTime::currentDateTime()), QStringLiteral("Test Page"));
}

// Builds a one-page PostScript document: a 24 pt title at (72, 720) points, then four 12 pt lines
// at y = 680, 660, 640 and 620. Non-ASCII text goes in as raw UTF-8 bytes.
QByteArray EmbeddedSpooler::TestPageDocument(const SpoolerPrinter& printer, const QDateTime& when) {
    // PostScript strings take any byte but these three unescaped.
    auto psString = [](const QString& text) {
        QByteArray out;
        for (const char c : text.toUtf8()) {
            if (c == '(' || c == ')' || c == '\\')
                out += '\\';
            out += c;
        }
        return out;
    };
    const QByteArray lines[] = {
        "Printer: " + psString(printer.name),
        "Driver: " + psString(printer.driver),
        "Port: " + psString(printer.port),
        "Printed: " + psString(when.toString(Qt::ISODate)),
    };
    QByteArray doc = "%!PS-Adobe-3.0\n%%Title: Test Page\n%%Pages: 1\n%%EndComments\n%%Page: 1 1\n"
                     "/Helvetica-Bold findfont 24 scalefont setfont 72 720 moveto (Test Page) show\n"
                     "/Helvetica findfont 12 scalefont setfont\n";
    int y = 680;
    for (const QByteArray& line : lines) {
        doc += "72 " + QByteArray::number(y) + " moveto (" + line + ") show\n";
        y -= 20;
    }
    doc += "showpage\n%%EOF\n";
    return doc;
}

// m_DeliverLock serialises threads of this object, and the folder lock serialises everyone else.
// Each round re-reads the state, so it sees changes made by others, and sends the printer's oldest
// job. Delivery stops when the printer is gone, offline or empty, or when a send fails, so later
// jobs wait behind a failing one.
void EmbeddedSpooler::DeliverQueued(const QString& printer) {
    std::lock_guard deliver(m_DeliverLock);
    // Every spooler on this folder (other processes, other objects) delivers from the same queue:
    // one at a time, or a job sent by one and not yet removed would be sent again by another.
    FolderLock delivering(Folder(), ".deliver.lock");
    for (;;) {
        State s;
        if (!ReadState(s))
            return;
        State::Printer* p = s.FindPrinter(printer);
        if (!p || !p->info.online || p->jobs.empty())
            return;
        const State::Job job = p->jobs.front();
        const QString jobFile = Folder() + QLatin1Char('/') + job.file;
        QFile in(jobFile);
        QByteArray data;
        if (in.open(QIODevice::ReadOnly))
            data = in.readAll();
        in.close();

        bool delivered = false;
        QString error;
        if (SameName(p->info.port, QLatin1String(kFilePortName))) {
            const QString outDir = Folder() + QStringLiteral("/FILE");
            Paths::MakeDir(outDir);
            m_State.KeepOwner(outDir);
            // FILE output is one file per job, FILE/job<id>.prn, which is overwritten if it
            // exists.
            const QString target = outDir + QStringLiteral("/job%1.prn").arg(job.id);
            delivered = WholeFile::Save(target, data) == 0;
            if (delivered)
                m_State.KeepOwner(target);
        } else if (const SpoolerPort* port = s.FindPort(p->info.port)) {
            delivered = SendToSocket(port->host, port->portNumber, data, error);
            // One line per job: the watcher retries every period while the receiver is down.
            if (!delivered && m_WarnedJobs.insert(job.id).second)
                TLog::Warn(QStringLiteral("打印任务%1发送到端口%2（%3:%4）失败，稍后重试：%5")
                               .arg(job.id)
                               .arg(port->name, port->host)
                               .arg(port->portNumber)
                               .arg(error));
        }
        // A port name with no entry also ends delivery here, leaving the job queued.
        if (!delivered)
            return;
        m_WarnedJobs.erase(job.id);
        // The job is removed by id from whichever printer holds it, so a rename during the send
        // does not stop its removal. The generation is left unchanged.
        ModifyState(
            [&](State& st) {
                for (auto& pr : st.printers) {
                    for (auto it = pr.jobs.begin(); it != pr.jobs.end(); ++it) {
                        if (it->id == job.id) {
                            pr.jobs.erase(it);
                            return true;
                        }
                    }
                }
                return false;
            },
            false);
        QFile::remove(jobFile);
    }
}

// Called by the watcher every kWatchPeriod. Printer names come from one snapshot, and
// DeliverQueued re-checks each printer itself.
void EmbeddedSpooler::RetryQueuedJobs() {
    State s;
    if (!ReadState(s))
        return;
    for (const auto& p : s.printers)
        if (p.info.online && !p.jobs.empty())
            DeliverQueued(p.info.name);
}

// Any running watcher is stopped first, and a null callback leaves it stopped. The snapshot is the
// generation as text, and RetryQueuedJobs runs as the periodic task.
void EmbeddedSpooler::SetChangeCallback(std::function<void()> onChange) {
    m_Watcher.Stop();
    if (onChange)
        m_Watcher.Start(
            kWatchPeriod, [this] { return QString::number(Generation()); }, std::move(onChange),
            [this] { RetryQueuedJobs(); });
}
