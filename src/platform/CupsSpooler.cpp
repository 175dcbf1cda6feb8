/*
 * Maps the program's printer model (named printers, ports, drivers, per-printer settings) onto
 * CUPS queues. A JSON table held through m_State keeps what CUPS does not: display names, TCP/IP
 * ports, installed driver files, settings and a generation counter. Queues carry the creating
 * user's number in printer-location. Resolve joins the CUPS queue list with the table, and most
 * public calls start from it through Find. Changes go to CUPS first, as administrator through
 * ModifyQueue or QueueControl, and into the table only afterwards through ModifyTable. Each
 * operation opens its own connection and reports through the spooler's last error.
 */
#include "platform/CupsSpooler.h"

#include <chrono>

#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <cups/cups.h>
#include <fcntl.h>
#include <grp.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/Timing.h"
#include "platform/Privilege.h"
#include "platform/SpoolerJson.h"

using json = nlohmann::json;
using spoolerjson::I;
using spoolerjson::Q;
using spoolerjson::S;
using spoolerjson::SameName;
using namespace std::chrono_literals;

namespace {

// Connection attempt limit, passed through Timing::TimerMs before it reaches httpConnect2.
constexpr std::chrono::milliseconds kConnectTimeout = 5000ms;
// How often a change watcher lists the queues.
constexpr std::chrono::milliseconds kWatchPeriod = 1500ms;
// Resolve treats only the stopped state as offline, so a queue that is processing (IPP state 4)
// counts as online.
constexpr int kStateStopped = 5; // IPP printer-state "stopped"
constexpr int kStateIdle = 3;

// File name of the table inside the state folder given to the constructor.
const char kTableFileName[] = "cups.json";

// A queue we create carries this mark with the number of the user it was made for in its
// printer-location. Only an administrator can set that attribute, so a user's table cannot make
// another queue ours; what the elevated helper changes and what a table may take over is
// decided by the mark.
const char kOwnerMark[] = "Nubiscope queue of user ";

QString OwnerMark(uid_t uid) {
    // The mark text with the decimal uid appended, so uid 1000 ends the location in "user 1000".
    // OwnerOf reads it back.
    return QString::fromLatin1(kOwnerMark) + QString::number(uid);
}

// The user a queue's mark names; -1 when it has none.
long long OwnerOf(const QString& location) {
    // The number is read from just after the mark (sizeof minus its terminating NUL). A location
    // of the mark followed by "1000" gives 1000. Trailing text such as "1000 x", or a negative
    // number, fails toUInt and gives -1, the same as an unmarked location.
    if (!location.startsWith(QLatin1String(kOwnerMark)))
        return -1;
    bool ok = false;
    const uint uid = location.mid(int(sizeof kOwnerMark) - 1).toUInt(&ok);
    return ok ? static_cast<long long>(uid) : -1;
}

bool Fail(int code, const QString& text = {}) {
    // Always returns false, so callers can write `return Fail(...)` or `ok || Fail(...)` and get
    // false together with the recorded error.
    SetSpoolerLastError(code, text);
    return false;
}
void Ok() {
    SetSpoolerLastError(SpoolerError::Success);
}

// Leaves the last IPP failure as the spooler's last error.
bool IppFail() {
    // Unlisted statuses become InvalidParameter. The text carries the status in four hex digits,
    // so a not-found answer reads "...（IPP 0x0406）".
    const ipp_status_t st = cupsLastError();
    const QString text = QString::fromUtf8(cupsLastErrorString());
    int code = SpoolerError::InvalidParameter;
    switch (st) {
    case IPP_STATUS_ERROR_NOT_FOUND:
        code = SpoolerError::InvalidPrinterName;
        break;
    case IPP_STATUS_ERROR_FORBIDDEN:
    case IPP_STATUS_ERROR_NOT_AUTHENTICATED:
    case IPP_STATUS_ERROR_NOT_AUTHORIZED:
        code = SpoolerError::AccessDenied;
        break;
    case IPP_STATUS_ERROR_SERVICE_UNAVAILABLE:
    case IPP_STATUS_ERROR_INTERNAL:
        code = SpoolerError::ServiceUnavailable;
        break;
    default:
        break;
    }
    return Fail(code, QStringLiteral("%1（IPP 0x%2）").arg(text).arg(int(st), 4, 16, QLatin1Char('0')));
}

struct ServerAddress {
    QByteArray host;
    int port = 0;
};

ServerAddress AddressOf(const QString& server) {
    // Cases: an empty server gives libcups' default server and port. A leading '/' gives a local
    // socket path with port 0. "host:8631" gives "host" and 8631. A colon or ']' before the last
    // colon marks IPv6, so "::1" and "[::1]:631" are passed whole with the default port. Text
    // after the last colon that is not a number also keeps the whole string.
    if (server.isEmpty())
        return {QByteArray(cupsServer()), ippPort()};
    if (server.startsWith(QLatin1Char('/')))
        return {QFile::encodeName(server), 0};
    const qsizetype colon = server.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    const int port = colon > 0 ? server.mid(colon + 1).toInt(&ok) : 0;
    if (ok && !server.left(colon).contains(QLatin1Char(']')) &&
        !server.left(colon).contains(QLatin1Char(':')))
        return {server.left(colon).toUtf8(), port};
    return {server.toUtf8(), ippPort()};
}

// One connection per operation, closed when the operation ends.
class Connection {
public:
    explicit Connection(const QString& server) {
        const ServerAddress a = AddressOf(server);
        // A socket path's port 0 is passed on to httpConnect2 unchanged, but m_Port takes the
        // default port so PrinterUri never builds a ":0" URI.
        m_Port = a.port > 0 ? a.port : ippPort();
        m_Http = httpConnect2(a.host.constData(), a.port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1,
                              Timing::TimerMs(kConnectTimeout), nullptr);
        // A failed connection already sets ServiceUnavailable with the host. Callers only test
        // operator bool and return false.
        if (!m_Http)
            Fail(SpoolerError::ServiceUnavailable,
                 QStringLiteral("%1（%2）")
                     .arg(SpoolerErrorText(SpoolerError::ServiceUnavailable), QString::fromUtf8(a.host)));
    }
    ~Connection() {
        if (m_Http)
            httpClose(m_Http);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    http_t* get() const { return m_Http; }
    explicit operator bool() const { return m_Http != nullptr; }

    QByteArray PrinterUri(const QString& queue) const {
        char uri[HTTP_MAX_URI];
        httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", m_Port,
                         "/printers/%s", queue.toUtf8().constData());
        return QByteArray(uri);
    }
    ipp_t* NewRequest(ipp_op_t op, const QString& queue) const {
        ipp_t* req = ippNewRequest(op);
        // An empty queue gives a request without printer-uri, as used for server-wide operations
        // such as listing printers or asking for the default.
        if (!queue.isEmpty())
            ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                         PrinterUri(queue).constData());
        ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        return req;
    }
    // Sends the request (freed here) with the content of `fd` (when not -1) as its document;
    // the response, or nullptr with the last error set.
    ipp_t* Send(ipp_t* req, const char* resource, int fd = -1) const {
        // cupsDoRequest and cupsDoIORequest free the request. Any status above the successful
        // range counts as a failure. A success without a response body yields an empty ippNew(),
        // so a non-null result can always be passed to ippDelete.
        ipp_t* resp =
            fd < 0 ? cupsDoRequest(m_Http, req, resource) : cupsDoIORequest(m_Http, req, resource, fd, -1);
        if (cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
            ippDelete(resp);
            IppFail();
            return nullptr;
        }
        return resp ? resp : ippNew();
    }

private:
    http_t* m_Http = nullptr;
    int m_Port = 631;
};

QString AttrText(ipp_attribute_t* a) {
    // First value only; a null attribute gives an empty string.
    return a ? QString::fromUtf8(ippGetString(a, 0, nullptr)) : QString();
}

// CUPS refuses blanks, quotes, slashes, '#' and '?' in queue names and limits them to 127 bytes.
QString SanitizeQueueName(const QString& name) {
    // Each forbidden character becomes '_', so "Office #2/East" gives "Office__2_East". The result
    // is then cut to 120 UTF-8 bytes by dropping trailing UTF-16 units, and a name left empty
    // becomes "printer".
    QString out;
    for (QChar c : name) {
        const bool bad =
            c.unicode() <= 0x20 || c.unicode() == 0x7f || QStringLiteral("/\\?'\"#%").contains(c);
        out += bad ? QLatin1Char('_') : c;
    }
    while (out.toUtf8().size() > 120)
        out.chop(1);
    return out.isEmpty() ? QStringLiteral("printer") : out;
}

bool IsPpd(const QString& file) {
    // Decided by the file suffix alone, in any case.
    return QFileInfo(file).suffix().compare(QLatin1String("ppd"), Qt::CaseInsensitive) == 0;
}

// PPD page size names and the built-in paper numbers they stand for.
const struct {
    // Used by SupportedPapers; a PPD page size missing from this list contributes no paper.
    const char* ppd;
    int paper;
} kPpdPapers[] = {{"Letter", 1},    {"Tabloid", 3}, {"Ledger", 4},  {"Legal", 5},  {"Statement", 6},
                  {"Executive", 7}, {"A3", 8},      {"A4", 9},      {"A5", 11},    {"B4", 12},
                  {"B5", 13},       {"Folio", 14},  {"Quarto", 15}, {"10x14", 16}, {"11x17", 17},
                  {"Note", 18},     {"Env9", 19},   {"Env10", 20},  {"Env11", 21}, {"Env12", 22},
                  {"Env14", 23},    {"EnvDL", 27},  {"EnvC5", 28}};

} // namespace

// ---------------------------------------------------------------------------------------------

struct CupsSpooler::Queue {
    // One CUPS queue as ListQueues read it.
    QString name;
    QString deviceUri;
    QString info;
    int state = kStateIdle;
    bool accepting = true;
    int jobCount = 0;
    QString makeModel;
    // -1 when the location carries no mark.
    long long owner = -1; // the user its mark names
};

struct CupsSpooler::Table {
    struct Printer {
        QString name;
        QString queue;
        QString driver;
        QString port;
        QString printProcessor;
        SpoolerDevMode devMode = EmbeddedSpooler::DefaultDevMode();
    };
    using Driver = spoolerjson::DriverEntry;
    // Raised by every successful ModifyTable. Snapshot includes it, so a change confined to the
    // table, such as a new port, still reaches the watcher.
    qint64 generation = 0;
    std::vector<SpoolerPort> ports;
    std::vector<Driver> drivers;
    std::vector<Printer> printers;

    const SpoolerPort* FindPort(const QString& name) const {
        for (const auto& p : ports)
            if (SameName(p.name, name))
                return &p;
        return nullptr;
    }
    bool PortExists(const QString& name) const {
        // The file port always exists although it is never stored in `ports`.
        return SameName(name, QLatin1String(kFilePortName)) || FindPort(name) != nullptr;
    }
    const Driver* FindDriver(const QString& name) const {
        for (const auto& d : drivers)
            if (SameName(d.info.name, name))
                return &d;
        return nullptr;
    }
    Printer* FindByQueue(const QString& queue) {
        for (auto& p : printers)
            if (SameName(p.queue, queue))
                return &p;
        return nullptr;
    }
    // The device URI a port stands for.
    QString DeviceUri(const QString& port) const {
        if (const SpoolerPort* p = FindPort(port))
            return QStringLiteral("socket://%1:%2").arg(p->host).arg(p->portNumber);
        return QStringLiteral("file:///dev/null");
    }

    static Table FromJson(const json& j) {
        Table t;
        // Missing keys give generation 0 and empty lists, so a new or set-aside file reads as an
        // empty table.
        t.generation = j.value("generation", qint64(0));
        t.ports = spoolerjson::PortsFromJson(j);
        t.drivers = spoolerjson::DriversFromJson(j);
        for (const auto& p : j.value("printers", json::array())) {
            Printer pr{Q(p, "name"), Q(p, "queue"), Q(p, "driver"), Q(p, "port"), Q(p, "printProcessor")};
            spoolerjson::DevModeFromJson(p, pr.devMode);
            t.printers.push_back(pr);
        }
        return t;
    }
    json ToJson() const {
        json j;
        // Written for the file's readers; FromJson does not look at it.
        j["format"] = 1;
        j["generation"] = generation;
        j["ports"] = spoolerjson::PortsToJson(ports);
        j["drivers"] = spoolerjson::DriversToJson(drivers);
        j["printers"] = json::array();
        for (const auto& p : printers)
            j["printers"].push_back({{"name", S(p.name)},
                                     {"queue", S(p.queue)},
                                     {"driver", S(p.driver)},
                                     {"port", S(p.port)},
                                     {"printProcessor", S(p.printProcessor)},
                                     {"devMode", spoolerjson::DevModeToJson(p.devMode)}});
        return j;
    }
};

// A queue seen through the table: the printer as the rest of the program knows it.
struct CupsSpooler::Resolved {
    SpoolerPrinter info;
    QString queue;
    QString deviceUri;
    // Empty when the table has no driver by the entry's name.
    QString dataFile; // of the printer's driver, when it is ours
    SpoolerDevMode devMode;
    bool inTable = false;
    long long owner = -1; // the user the queue's mark names
};

CupsSpooler::CupsSpooler(QString server, QString stateFolder)
    : m_Server(std::move(server)), m_State(QString::fromLatin1(kTableFileName), std::move(stateFolder)) {}

CupsSpooler::~CupsSpooler() {
    // The watcher thread calls Snapshot on this object, so it is stopped before the members it
    // reads go away.
    m_Watcher.Stop();
}

bool CupsSpooler::ServerAnswers(const QString& server) {
    Connection c(server);
    if (!c)
        return false;
    // Any status below internal-error counts as an answer: a client error such as not-found (no
    // default printer) still shows the server is there.
    ipp_t* resp = cupsDoRequest(c.get(), c.NewRequest(IPP_OP_CUPS_GET_DEFAULT, {}), "/");
    const ipp_status_t st = cupsLastError();
    ippDelete(resp);
    return st < IPP_STATUS_ERROR_INTERNAL;
}

bool CupsSpooler::AdminNeedsElevation() const {
    // Root never needs elevation. Otherwise only membership of the lpadmin group avoids it.
    // getgroups returns -1 for a user in more than 256 groups, and then the loop does not run, so
    // elevation is required.
    if (::geteuid() == 0)
        return false;
    // Members of the CUPS system group administer printers through the local socket themselves.
    if (const group* g = ::getgrnam("lpadmin")) {
        gid_t groups[256];
        const int n = ::getgroups(256, groups);
        for (int i = 0; i < n; ++i)
            if (groups[i] == g->gr_gid)
                return false;
    }
    return true;
}

bool CupsSpooler::ReadTable(Table& table) const {
    QByteArray text;
    // An unreadable folder is a ServiceUnavailable failure. Unparseable content is not a failure:
    // it reads as an empty table and the call returns true.
    if (!m_State.Read(text))
        return Fail(SpoolerError::ServiceUnavailable,
                    QStringLiteral("打印系统目录不可用：%1").arg(m_State.Folder()));
    json j;
    // ModifyTable sets a broken file aside; readers see an empty table until then.
    table = spoolerjson::ParseState(text, j) ? Table::FromJson(j) : Table{};
    return true;
}

bool CupsSpooler::ModifyTable(const std::function<bool(Table&)>& change) {
    // A `change` that returns false leaves the file as it was and makes this return false without
    // setting an error, so callers such as AddTcpIpPort report their own code. True means the
    // table was written with a raised generation.
    bool changed = false;
    const bool ok = m_State.Modify([&](QByteArray& text) {
        json j;
        if (!spoolerjson::ParseState(text, j)) {
            m_State.SetAside(); // the queues it named are still worth a look
            j = json::object();
        }
        Table t = Table::FromJson(j);
        if (!change(t))
            return false;
        ++t.generation;
        text = QByteArray::fromStdString(t.ToJson().dump(1));
        changed = true;
        return true;
    });
    if (!ok)
        return Fail(SpoolerError::ServiceUnavailable,
                    QStringLiteral("打印系统目录不可用：%1").arg(m_State.Folder()));
    return changed;
}

bool CupsSpooler::ListQueues(std::vector<Queue>& queues) {
    queues.clear();
    Connection c(m_Server);
    if (!c)
        return false;
    static const char* const kAttrs[] = {"printer-name",
                                         "device-uri",
                                         "printer-info",
                                         "printer-state",
                                         "printer-is-accepting-jobs",
                                         "queued-job-count",
                                         "printer-make-and-model",
                                         "printer-location"};
    ipp_t* req = c.NewRequest(IPP_OP_CUPS_GET_PRINTERS, {});
    // Only these attributes come back, which keeps the response to what the parse loop reads.
    ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", int(std::size(kAttrs)),
                  nullptr, kAttrs);
    // Printers only: a class is no printer of its own.
    ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_ENUM, "printer-type-mask", CUPS_PRINTER_CLASS);
    // With the class bit in the mask and type 0, only entries whose class bit is clear match.
    ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_ENUM, "printer-type", 0);
    ipp_t* resp = cupsDoRequest(c.get(), req, "/");
    // CUPS answers not-found when no queues exist; that becomes an empty list and success.
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) { // no queues at all
        ippDelete(resp);
        Ok();
        return true;
    }
    if (!resp || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
        ippDelete(resp);
        return IppFail();
    }
    Queue q;
    bool inPrinter = false;
    // A printer's attributes are consecutive in one printer group. Any group change or nameless
    // separator ends it, and only printers that had a name are kept.
    auto flush = [&] {
        if (inPrinter && !q.name.isEmpty())
            queues.push_back(q);
        q = Queue{};
    };
    for (ipp_attribute_t* a = ippFirstAttribute(resp); a; a = ippNextAttribute(resp)) {
        const char* name = ippGetName(a);
        if (ippGetGroupTag(a) != IPP_TAG_PRINTER || !name) {
            flush();
            inPrinter = false;
            continue;
        }
        inPrinter = true;
        const QByteArray n(name);
        if (n == "printer-name")
            q.name = AttrText(a);
        else if (n == "device-uri")
            q.deviceUri = AttrText(a);
        else if (n == "printer-info")
            q.info = AttrText(a);
        else if (n == "printer-state")
            q.state = ippGetInteger(a, 0);
        else if (n == "printer-is-accepting-jobs")
            q.accepting = ippGetBoolean(a, 0);
        else if (n == "queued-job-count")
            q.jobCount = ippGetInteger(a, 0);
        else if (n == "printer-make-and-model")
            q.makeModel = AttrText(a);
        else if (n == "printer-location")
            q.owner = OwnerOf(AttrText(a));
    }
    flush();
    ippDelete(resp);
    Ok();
    return true;
}

std::vector<CupsSpooler::Resolved> CupsSpooler::Resolve() {
    std::vector<Queue> queues;
    Table table;
    // An empty result means either failure or no queues; Find tells them apart through
    // SpoolerLastError.
    if (!ReadTable(table) || !ListQueues(queues))
        return {};
    std::vector<Resolved> out;
    const long long me = Privilege::ActingUser();
    for (const Queue& q : queues) {
        Resolved r;
        r.queue = q.name;
        r.owner = q.owner;
        // Another user's queue is never taken for one of ours, whatever our table says.
        const bool foreign = q.owner >= 0 && q.owner != me;
        r.deviceUri = q.deviceUri;
        r.info.comment = q.info;
        r.info.online = q.state != kStateStopped;
        r.info.jobCount = q.jobCount;
        r.devMode = EmbeddedSpooler::DefaultDevMode();
        // The table entry is matched by queue name. A foreign queue never uses one, so it keeps
        // the CUPS name and make-and-model.
        if (const Table::Printer* p = foreign ? nullptr : table.FindByQueue(q.name)) {
            r.inTable = true;
            r.info.name = p->name;
            r.info.port = p->port;
            r.info.printProcessor = p->printProcessor;
            // Entries adopted by UpdateEntry have no driver, so make-and-model is shown for them.
            r.info.driver = p->driver.isEmpty() ? q.makeModel : p->driver;
            r.devMode = p->devMode;
            if (const Table::Driver* d = table.FindDriver(p->driver))
                r.dataFile = d->info.dataFile;
        } else {
            r.info.name = q.name;
            r.info.driver = q.makeModel;
        }
        if (!r.inTable || r.info.port.isEmpty()) {
            // A queue of ours without a port in the table: its port is ours when the URI points
            // where one of ours does. Any other queue shows its URI: one that happens to point at
            // a loopback port of ours is still not ours.
            r.info.port = q.deviceUri;
            // Only a queue marked for the acting user can take a port name from the table. The
            // last port whose URI matches wins.
            if (q.owner == me)
                for (const SpoolerPort& port : table.ports)
                    if (table.DeviceUri(port.name) == q.deviceUri)
                        r.info.port = port.name;
            // Checked after the port loop, so a /dev/null URI is shown as the file port for every
            // queue, ours or not.
            if (q.deviceUri == QLatin1String("file:///dev/null"))
                r.info.port = QString::fromLatin1(kFilePortName);
        }
        out.push_back(r);
    }
    Ok();
    return out;
}

std::optional<CupsSpooler::Resolved> CupsSpooler::Find(const QString& name) {
    // Display names are compared, not queue names. A Resolve failure keeps its own error; an
    // absent name sets InvalidPrinterName.
    std::vector<Resolved> all = Resolve();
    if (SpoolerLastError() != 0)
        return std::nullopt;
    for (const Resolved& r : all)
        if (SameName(r.info.name, name))
            return r;
    Fail(SpoolerError::InvalidPrinterName);
    return std::nullopt;
}

QString CupsSpooler::QueueName(const QString& printer) {
    std::optional<Resolved> r = Find(printer);
    return r ? r->queue : QString();
}

bool CupsSpooler::MayAdminister(const QString& queue, bool mayCreate) {
    // When not acting for another user, any queue may be touched. Otherwise an existing queue must
    // carry the acting user's mark, so unmarked queues are refused too. A missing queue is allowed
    // only when `mayCreate` is set.
    if (!Privilege::ActingForUser())
        return true; // the printing system checks the rights of the user itself
    std::vector<Queue> queues;
    if (!ListQueues(queues))
        return false;
    for (const Queue& q : queues)
        if (SameName(q.name, queue))
            return q.owner == static_cast<long long>(Privilege::ActingUser()) ||
                   Fail(SpoolerError::AccessDenied,
                        QStringLiteral("%1（%2）").arg(SpoolerErrorText(SpoolerError::AccessDenied), queue));
    return mayCreate || Fail(SpoolerError::InvalidPrinterName);
}

bool CupsSpooler::ModifyQueue(const QString& queue, const std::function<void(void*)>& fill,
                              const QString& ppdFile) {
    if (!MayAdminister(queue, true))
        return false;
    // The PPD is opened with the rights of the user we act for, before root is taken back.
    int fd = -1;
    if (!ppdFile.isEmpty()) {
        // O_NONBLOCK and O_NOCTTY keep a FIFO or terminal given as the PPD from blocking the open
        // or becoming the controlling terminal.
        fd = ::open(QFile::encodeName(ppdFile).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            return Fail(SpoolerError::FileNotFound,
                        QStringLiteral("%1：%2").arg(SpoolerErrorText(2), ppdFile));
    }
    bool ok = false;
    {
        Privilege::AsAdministrator admin;
        Connection c(m_Server);
        if (c) {
            ipp_t* req = c.NewRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER, queue);
            // `fill` receives the request as void* and adds the printer attributes. The PPD, if
            // any, travels as the request's document.
            fill(req);
            if (ipp_t* resp = c.Send(req, "/admin/", fd)) {
                ippDelete(resp);
                ok = true;
            }
        }
    }
    if (fd >= 0)
        ::close(fd);
    return ok;
}

bool CupsSpooler::QueueControl(const QString& queue, int op) {
    // The queue must already exist: with `mayCreate` false, a missing one fails as
    // InvalidPrinterName.
    if (!MayAdminister(queue, false))
        return false;
    Privilege::AsAdministrator admin;
    Connection c(m_Server);
    if (!c)
        return false;
    // `op` is any IPP operation on a single queue: delete, pause or resume in the callers here.
    ipp_t* resp = c.Send(c.NewRequest(static_cast<ipp_op_t>(op), queue), "/admin/");
    if (!resp)
        return false;
    ippDelete(resp);
    return true;
}

namespace {

// Fills the queue attributes of a printer; the PPD (if any) goes with the request as its file.
void FillQueue(ipp_t* req, const QString& deviceUri, const QString& comment, bool online, bool rawDriver) {
    // Every queue created or recreated here gets the acting user's mark, accepts jobs, and is idle
    // or stopped as `online` says. "raw" is requested only when no PPD is sent with the request.
    ippAddString(req, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr, deviceUri.toUtf8().constData());
    ippAddString(req, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-info", nullptr, comment.toUtf8().constData());
    ippAddString(req, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-location", nullptr,
                 OwnerMark(Privilege::ActingUser()).toUtf8().constData());
    ippAddBoolean(req, IPP_TAG_PRINTER, "printer-is-accepting-jobs", 1);
    ippAddInteger(req, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", online ? kStateIdle : kStateStopped);
    if (rawDriver)
        ippAddString(req, IPP_TAG_PRINTER, IPP_TAG_NAME, "ppd-name", nullptr, "raw");
}

} // namespace

bool CupsSpooler::AddTcpIpPort(const QString& name, const QString& host, int portNumber) {
    // Port numbers run from 1 to 65535, and a blank host is refused before the table is touched.
    if (!SpoolerRules::ValidPortName(name) || host.trimmed().isEmpty() || portNumber <= 0 ||
        portNumber > 65535)
        return Fail(SpoolerError::InvalidParameter);
    // ModifyTable returns false both for a refused change and for an unwritable folder. `code`
    // tells the duplicate case apart.
    int code = 0;
    bool ok = ModifyTable([&](Table& t) {
        if (t.PortExists(name)) {
            code = SpoolerError::AlreadyExists;
            return false;
        }
        t.ports.push_back(SpoolerPort{name, host.trimmed(), portNumber, QLatin1String(kTcpIpPortMonitor)});
        return true;
    });
    if (code)
        return Fail(code);
    if (ok)
        Ok();
    return ok;
}

std::optional<SpoolerPort> CupsSpooler::GetPort(const QString& name) {
    // The file port is built here rather than read, so it is found even when the table cannot be
    // read.
    if (SameName(name, QLatin1String(kFilePortName))) {
        Ok();
        return SpoolerPort{QLatin1String(kFilePortName), {}, 0, QLatin1String(kLocalPortMonitor)};
    }
    Table t;
    if (!ReadTable(t))
        return std::nullopt;
    if (const SpoolerPort* p = t.FindPort(name)) {
        Ok();
        return *p;
    }
    Fail(SpoolerError::UnknownPort);
    return std::nullopt;
}

std::vector<SpoolerPort> CupsSpooler::EnumPorts() {
    Table t;
    if (!ReadTable(t))
        return {};
    // The file port always comes first, followed by the table's ports in stored order.
    std::vector<SpoolerPort> ports{
        SpoolerPort{QLatin1String(kFilePortName), {}, 0, QLatin1String(kLocalPortMonitor)}};
    ports.insert(ports.end(), t.ports.begin(), t.ports.end());
    Ok();
    return ports;
}

bool CupsSpooler::AddPrinter(const SpoolerPrinter& printer) {
    if (!SpoolerRules::ValidPrinterName(printer.name))
        return Fail(SpoolerError::InvalidPrinterName);
    // Order: the name check, the queue list (both for duplicates and for taken queue names), port,
    // driver, then the CUPS queue, and the table entry last, so a failed CUPS call leaves the
    // table untouched.
    std::vector<Resolved> all = Resolve();
    if (SpoolerLastError() != 0)
        return false;
    Table t;
    if (!ReadTable(t))
        return false;
    QStringList queues;
    for (const Resolved& r : all) {
        if (SameName(r.info.name, printer.name))
            return Fail(SpoolerError::PrinterAlreadyExists);
        // Queue names are lowered so that a free name is chosen case-insensitively.
        queues << r.queue.toLower();
    }
    if (!t.PortExists(printer.port))
        return Fail(SpoolerError::UnknownPort);
    const Table::Driver* driver = t.FindDriver(printer.driver);
    if (!driver)
        return Fail(SpoolerError::UnknownPrinterDriver);
    const QString base = SanitizeQueueName(printer.name);
    QString queue = base;
    // If "Office" is taken the queue becomes "Office_2", then "Office_3", and so on.
    for (int n = 2; queues.contains(queue.toLower()); ++n)
        queue = base + QStringLiteral("_%1").arg(n);
    // Only a PPD data file goes to CUPS; any other driver gets a raw queue.
    const QString ppd = IsPpd(driver->info.dataFile) ? driver->info.dataFile : QString();
    const QString uri = t.DeviceUri(printer.port);
    if (!ModifyQueue(
            queue,
            [&](void* r) {
                FillQueue(static_cast<ipp_t*>(r), uri, printer.comment, printer.online, ppd.isEmpty());
            },
            ppd))
        return false;
    // The stored port takes the table's own spelling, or the canonical file-port name. FindPort
    // cannot return null here because PortExists passed and the port is not the file port.
    Table::Printer entry{printer.name, queue, driver->info.name,
                         SameName(printer.port, QLatin1String(kFilePortName))
                             ? QString::fromLatin1(kFilePortName)
                             : t.FindPort(printer.port)->name,
                         printer.printProcessor};
    bool ok = ModifyTable([&](Table& tt) {
        // An entry still naming this queue, such as one left by a queue deleted outside the
        // program, is replaced rather than duplicated.
        std::erase_if(tt.printers, [&](const Table::Printer& p) { return SameName(p.queue, queue); });
        tt.printers.push_back(entry);
        return true;
    });
    if (ok)
        Ok();
    return ok;
}

bool CupsSpooler::DeletePrinter(const QString& name) {
    std::optional<Resolved> r = Find(name);
    if (!r)
        return false;
    if (!QueueControl(r->queue, IPP_OP_CUPS_DELETE_PRINTER))
        return false;
    // When no entry names the queue, the change returns false and the file is not rewritten.
    ModifyTable([&](Table& t) {
        return std::erase_if(t.printers,
                             [&](const Table::Printer& p) { return SameName(p.queue, r->queue); }) > 0;
    });
    Ok();
    return true;
}

std::optional<SpoolerPrinter> CupsSpooler::GetPrinter(const QString& name) {
    std::optional<Resolved> r = Find(name);
    if (!r)
        return std::nullopt;
    Ok();
    return r->info;
}

std::vector<SpoolerPrinter> CupsSpooler::EnumPrinters() {
    std::vector<SpoolerPrinter> out;
    for (const Resolved& r : Resolve())
        out.push_back(r.info);
    return out;
}

namespace {
// Remembers a queue in the table (adopting one we did not make, unless it is another user's)
// and applies `change` to it.
template <class Modify, class F> bool UpdateEntry(Modify modify, const auto& r, F change) {
    // Refuses queues marked for another user. Unmarked queues (-1) are adopted into the table with
    // an empty driver, so Resolve keeps showing their make-and-model. The entry pointer stays
    // valid because nothing else is added before `change` runs.
    if (r.owner >= 0 && r.owner != static_cast<long long>(Privilege::ActingUser()))
        return false;
    return modify([&](auto& t) {
        auto* p = t.FindByQueue(r.queue);
        if (!p) {
            t.printers.push_back(
                {r.info.name, r.queue, QString(), r.info.port, r.info.printProcessor, r.devMode});
            p = &t.printers.back();
        }
        change(*p);
        return true;
    });
}
} // namespace

bool CupsSpooler::SetPrinterPort(const QString& name, const QString& port) {
    // CUPS gets the new device URI first; the table's port name follows only after that succeeded.
    std::optional<Resolved> r = Find(name);
    if (!r)
        return false;
    Table t;
    if (!ReadTable(t))
        return false;
    if (!t.PortExists(port))
        return Fail(SpoolerError::UnknownPort);
    const QString uri = t.DeviceUri(port);
    if (!ModifyQueue(r->queue, [&](void* req) {
            ippAddString(static_cast<ipp_t*>(req), IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr,
                         uri.toUtf8().constData());
        }))
        return false;
    const QString portName = SameName(port, QLatin1String(kFilePortName)) ? QString::fromLatin1(kFilePortName)
                                                                          : t.FindPort(port)->name;
    UpdateEntry([this](const std::function<bool(Table&)>& f) { return ModifyTable(f); }, *r,
                [&](Table::Printer& p) { p.port = portName; });
    Ok();
    return true;
}

bool CupsSpooler::RenamePrinter(const QString& name, const QString& newName) {
    if (!SpoolerRules::ValidPrinterName(newName))
        return Fail(SpoolerError::InvalidPrinterName);
    std::vector<Resolved> all = Resolve();
    // Every queue except the printer's own goes into `queues`, so the new queue name may reuse the
    // old spelling in a different case.
    if (SpoolerLastError() != 0)
        return false;
    const Resolved* self = nullptr;
    QStringList queues;
    for (const Resolved& r : all) {
        if (SameName(r.info.name, name))
            self = &r;
        else if (SameName(r.info.name, newName))
            return Fail(SpoolerError::PrinterAlreadyExists);
        else
            queues << r.queue.toLower();
    }
    if (!self)
        return Fail(SpoolerError::InvalidPrinterName);
    const Resolved r = *self;
    const auto modify = [this](const std::function<bool(Table&)>& f) { return ModifyTable(f); };

    const QString base = SanitizeQueueName(newName);
    // When the new name sanitizes to the current queue, or to what the old name sanitized to, only
    // the display name changes. Renaming "Office 1" (queue "Office_1") to "Office_1" touches no
    // queue.
    if (SameName(base, r.queue) || SameName(base, SanitizeQueueName(r.info.name))) {
        UpdateEntry(modify, r, [&](Table::Printer& p) { p.name = newName; });
        Ok();
        return true;
    }
    // CUPS cannot rename a queue: make the new one like the old, move the jobs, drop the old.
    QString queue = base;
    // A fresh queue name is chosen as in AddPrinter.
    for (int n = 2; queues.contains(queue.toLower()); ++n)
        queue = base + QStringLiteral("_%1").arg(n);
    const QString ppd = IsPpd(r.dataFile) ? r.dataFile : QString();
    if (!ModifyQueue(
            queue,
            [&](void* req) {
                // "raw" is requested only for a table queue whose driver has no PPD; a queue
                // outside the table is created without a ppd-name.
                FillQueue(static_cast<ipp_t*>(req), r.deviceUri, r.info.comment, r.info.online,
                          ppd.isEmpty() && r.inTable);
            },
            ppd))
        return false;
    if (r.info.jobCount > 0) {
        // Deleting the old queue would cancel jobs that did not move: it goes only after they did.
        bool moved = false;
        // The old queue is checked again here because the move runs as administrator against it.
        if (!MayAdminister(r.queue, false))
            return false;
        Privilege::AsAdministrator admin;
        Connection c(m_Server);
        if (c) {
            // A Move-Job addressed to the old queue's printer-uri without a job-id moves all its
            // jobs to job-printer-uri.
            ipp_t* req = c.NewRequest(IPP_OP_CUPS_MOVE_JOB, r.queue);
            ippAddString(req, IPP_TAG_JOB, IPP_TAG_URI, "job-printer-uri", nullptr,
                         c.PrinterUri(queue).constData());
            ipp_t* resp = c.Send(req, "/jobs/");
            moved = resp != nullptr;
            ippDelete(resp);
        }
        if (!moved) {
            // The move's error is saved before the new queue is deleted, because QueueControl
            // overwrites the last error.
            const int code = SpoolerLastError();
            const QString text = SpoolerLastErrorText();
            QueueControl(queue, IPP_OP_CUPS_DELETE_PRINTER);
            return Fail(code ? code : int(SpoolerError::ServiceUnavailable), text);
        }
    }
    // If the old queue cannot be deleted, the new one is removed as well, so the printer stays
    // under its old queue.
    if (!QueueControl(r.queue, IPP_OP_CUPS_DELETE_PRINTER)) {
        const int code = SpoolerLastError();
        const QString text = SpoolerLastErrorText();
        QueueControl(queue, IPP_OP_CUPS_DELETE_PRINTER);
        return Fail(code, text);
    }
    UpdateEntry(modify, r, [&](Table::Printer& p) {
        p.name = newName;
        p.queue = queue;
    });
    Ok();
    return true;
}

bool CupsSpooler::SetPrinterComment(const QString& name, const QString& comment) {
    // Only CUPS holds the comment; the table is not changed.
    std::optional<Resolved> r = Find(name);
    if (!r)
        return false;
    if (!ModifyQueue(r->queue, [&](void* req) {
            ippAddString(static_cast<ipp_t*>(req), IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-info", nullptr,
                         comment.toUtf8().constData());
        }))
        return false;
    Ok();
    return true;
}

bool CupsSpooler::SetPrinterDriver(const QString& name, const QString& driverName) {
    std::optional<Resolved> r = Find(name);
    if (!r)
        return false;
    Table t;
    if (!ReadTable(t))
        return false;
    const Table::Driver* d = t.FindDriver(driverName);
    if (!d)
        return Fail(SpoolerError::UnknownPrinterDriver);
    // A driver without a PPD pins the queue to raw; a PPD driver sends its file, which replaces
    // the queue's current PPD.
    const QString ppd = IsPpd(d->info.dataFile) ? d->info.dataFile : QString();
    if (!ModifyQueue(
            r->queue,
            [&](void* req) {
                if (ppd.isEmpty())
                    ippAddString(static_cast<ipp_t*>(req), IPP_TAG_PRINTER, IPP_TAG_NAME, "ppd-name", nullptr,
                                 "raw");
            },
            ppd))
        return false;
    // The name comes from the table entry, so the stored spelling is kept whatever case the caller
    // used.
    const QString newName = d->info.name;
    UpdateEntry([this](const std::function<bool(Table&)>& f) { return ModifyTable(f); }, *r,
                [&](Table::Printer& p) { p.driver = newName; });
    Ok();
    return true;
}

bool CupsSpooler::SetPrinterOnline(const QString& name, bool online) {
    std::optional<Resolved> r = Find(name);
    if (!r)
        return false;
    // Resolve reads a paused queue as stopped, so the printer then shows as offline.
    if (!QueueControl(r->queue, online ? IPP_OP_RESUME_PRINTER : IPP_OP_PAUSE_PRINTER))
        return false;
    Ok();
    return true;
}

int CupsSpooler::JobCount(const QString& name) {
    std::optional<Resolved> r = Find(name);
    // An unknown printer gives 0 with InvalidPrinterName set.
    return r ? r->info.jobCount : 0;
}

std::vector<SpoolerForm> CupsSpooler::EnumForms(const QString& printer) {
    // Forms do not depend on the queue; Find only checks that the printer exists.
    if (!Find(printer))
        return {};
    Ok();
    return EmbeddedSpooler::BuiltInForms();
}

std::vector<int> CupsSpooler::SupportedPapers(const QString& printer) {
    std::optional<Resolved> r = Find(printer);
    if (!r)
        return {};
    std::vector<int> papers;
    // A PPD driver names its page sizes; every other driver takes every form.
    QFile f(r->dataFile);
    // The line `*PageSize A4/A4 210x297mm: ...` becomes "A4/A4 210x297mm: ..." after the keyword,
    // "A4/A4 210x297mm" before the ':', and "A4" before the '/', which kPpdPapers turns into paper
    // 9. Each paper is added once.
    if (IsPpd(r->dataFile) && f.open(QIODevice::ReadOnly)) {
        while (!f.atEnd()) {
            const QByteArray line = f.readLine();
            if (!line.startsWith("*PageSize "))
                continue;
            QByteArray option = line.mid(10);
            option = option.left(option.indexOf(':'));
            option = option.left(option.indexOf('/')).trimmed();
            for (const auto& p : kPpdPapers)
                if (option.compare(p.ppd, Qt::CaseInsensitive) == 0 &&
                    std::find(papers.begin(), papers.end(), p.paper) == papers.end())
                    papers.push_back(p.paper);
        }
    }
    // No PPD, an unreadable file, or no known size gives every built-in form, numbered from 1.
    if (papers.empty())
        for (int i = 1; i <= static_cast<int>(EmbeddedSpooler::BuiltInForms().size()); ++i)
            papers.push_back(i);
    Ok();
    return papers;
}

std::optional<SpoolerDevMode> CupsSpooler::GetDefaultDevMode(const QString& printer) {
    std::optional<Resolved> r = Find(printer);
    if (!r)
        return std::nullopt;
    Ok();
    return r->devMode;
}

bool CupsSpooler::SetDefaultDevMode(const QString& printer, const SpoolerDevMode& mode) {
    std::optional<Resolved> r = Find(printer);
    if (!r)
        return false;
    // The settings live in our table: a queue without our mark (another user's, or one an
    // administrator made) has none of ours to change.
    if (r->owner != static_cast<long long>(Privilege::ActingUser()))
        return Fail(SpoolerError::AccessDenied,
                    QStringLiteral("%1（%2）").arg(SpoolerErrorText(SpoolerError::AccessDenied), r->queue));
    // `merged` receives the validated settings; an invalid `mode` fails as InvalidParameter before
    // the table is touched.
    SpoolerDevMode merged;
    if (!EmbeddedSpooler::MergeDevMode(mode, merged))
        return Fail(SpoolerError::InvalidParameter);
    if (!UpdateEntry([this](const std::function<bool(Table&)>& f) { return ModifyTable(f); }, *r,
                     [&](Table::Printer& p) { p.devMode = merged; }))
        return SpoolerLastError() ? false : Fail(SpoolerError::AccessDenied);
    Ok();
    return true;
}

QString CupsSpooler::DriverDataFile(const QString& packageFile) const {
    // PPD files are preferred when the package holds several candidates.
    return EmbeddedSpooler::FindDriverDataFile(packageFile, SpoolerRules::DriverDataOrder::PpdFirst);
}

std::vector<SpoolerDriver> CupsSpooler::EnumDrivers() {
    Table t;
    if (!ReadTable(t))
        return {};
    std::vector<SpoolerDriver> out;
    for (const auto& d : t.drivers)
        out.push_back(d.info);
    Ok();
    return out;
}

bool CupsSpooler::InstallDriver(const QString& driverName, const QString& packageFile) {
    QString target;
    if (!SpoolerRules::StoreDriverDataFile(m_State, QStringLiteral("cups-drivers"), driverName, packageFile,
                                           SpoolerRules::DriverDataOrder::PpdFirst, target))
        return false;
    // The version is read from the stored copy, not from the package.
    const QString version = ScanDriverVersion(target, driverName).version;
    QString oldFile;
    bool ok = ModifyTable([&](Table& t) {
        for (auto& d : t.drivers) {
            if (SameName(d.info.name, driverName)) {
                oldFile = d.info.dataFile;
                d.info.dataFile = target;
                d.info.version = version;
                d.package = QFileInfo(packageFile).absoluteFilePath();
                return true;
            }
        }
        t.drivers.push_back(Table::Driver{SpoolerDriver{driverName, target, version},
                                          QFileInfo(packageFile).absoluteFilePath()});
        return true;
    });
    if (!ok)
        return false;
    // The replaced file is removed only after the table names the new one, so the table never
    // points at a deleted file.
    if (!oldFile.isEmpty() && oldFile != target)
        m_State.RemoveOwnFile(oldFile);
    // A replaced PPD driver reaches the queues that use it, as a driver update does.
    if (IsPpd(target)) {
        // Only table queues whose shown driver has this name get the new PPD. The empty fill sends
        // just the file, and a failure on one queue does not stop the rest.
        for (const Resolved& r : Resolve())
            if (r.inTable && SameName(r.info.driver, driverName))
                ModifyQueue(
                    r.queue, [](void*) {}, target);
    }
    Ok();
    return true;
}

int CupsSpooler::WriteRaw(const QString& printer, const QByteArray& data, const QString& documentName) {
    // Returns -1 for an unknown printer or no connection, 0 when sending fails, and the job id on
    // success.
    std::optional<Resolved> r = Find(printer);
    if (!r)
        return -1;
    Connection c(m_Server);
    if (!c)
        return -1;
    // One Print-Job request streamed (chunked: this libcups drops requests sent with a fixed
    // length) to the queue on our server. cupsCreateJob is no use here: it looks the queue up
    // by its device URI.
    ipp_t* req = c.NewRequest(IPP_OP_PRINT_JOB, r->queue);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr,
                 documentName.toUtf8().constData());
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, CUPS_FORMAT_RAW);
    const QByteArray resource = "/printers/" + QUrl::toPercentEncoding(r->queue);
    // An empty `data` sends no body and goes straight to the response. cupsSendRequest does not
    // free the request, so it is deleted below.
    http_status_t st = cupsSendRequest(c.get(), req, resource.constData(), CUPS_LENGTH_VARIABLE);
    if (st == HTTP_STATUS_CONTINUE && !data.isEmpty())
        st = cupsWriteRequestData(c.get(), data.constData(), static_cast<size_t>(data.size()));
    ipp_t* resp = st == HTTP_STATUS_CONTINUE ? cupsGetResponse(c.get(), resource.constData()) : nullptr;
    ippDelete(req);
    ipp_attribute_t* id = resp ? ippFindAttribute(resp, "job-id", IPP_TAG_INTEGER) : nullptr;
    const int job = id ? ippGetInteger(id, 0) : 0;
    ippDelete(resp);
    // A response without a positive job id is a failure even when the status looks successful.
    if (job <= 0 || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
        IppFail();
        return 0;
    }
    Ok();
    return job;
}

int CupsSpooler::PrintTestPage(const QString& printer) {
    std::optional<Resolved> r = Find(printer);
    if (!r)
        return -1;
    // The page the web interface's "Print Test Page" sends: the banner file where this CUPS has
    // it, else the PDF test page of newer data folders.
    const QString dataDir = qEnvironmentVariableIsSet("CUPS_DATADIR") ? qEnvironmentVariable("CUPS_DATADIR")
                                                                      : QStringLiteral("/usr/share/cups");
    struct Page {
        const char* file;
        const char* format;
    };
    const Page pages[] = {{"/data/testprint", "application/vnd.cups-banner"},
                          {"/data/default-testpage.pdf", "application/pdf"}};
    const Page* page = nullptr;
    for (const Page& p : pages)
        if (QFileInfo(dataDir + QLatin1String(p.file)).isFile()) {
            page = &p;
            break;
        }
    if (!page) {
        // The error names the banner file, the first candidate, when neither exists.
        Fail(SpoolerError::FileNotFound, dataDir + QLatin1String(pages[0].file));
        return 0;
    }
    const QByteArray path = QFile::encodeName(dataDir + QLatin1String(page->file));
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Fail(SpoolerError::FileNotFound, QString::fromLocal8Bit(path));
        return 0;
    }
    Connection c(m_Server);
    if (!c) {
        ::close(fd);
        return 0;
    }
    ipp_t* req = c.NewRequest(IPP_OP_PRINT_JOB, r->queue);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "Test Page");
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, page->format);
    const QByteArray resource = "/printers/" + QUrl::toPercentEncoding(r->queue);
    ipp_t* resp = c.Send(req, resource.constData(), fd);
    ::close(fd);
    ipp_attribute_t* id = resp ? ippFindAttribute(resp, "job-id", IPP_TAG_INTEGER) : nullptr;
    const int job = id ? ippGetInteger(id, 0) : 0;
    ippDelete(resp);
    // A Send failure has already set the IPP error. Only a response without a job id is reported
    // here as ServiceUnavailable.
    if (job <= 0) {
        if (resp)
            Fail(SpoolerError::ServiceUnavailable);
        return 0;
    }
    Ok();
    return job;
}

QString CupsSpooler::WebPage(const QString& printer, bool documentDefaults) {
    const std::optional<Resolved> r = Find(printer);
    if (!r)
        return {};
    const ServerAddress a = AddressOf(m_Server);
    // A local socket serves no web pages; the scheduler's web interface listens on its port.
    const bool socket = a.host.startsWith('/');
    const QString host = socket || a.host.isEmpty() ? QStringLiteral("localhost") : QString::fromUtf8(a.host);
    const int port = socket || a.port <= 0 ? ippPort() : a.port;
    const QString queue = QString::fromLatin1(QUrl::toPercentEncoding(r->queue));
    const QString base = QStringLiteral("http://%1:%2").arg(host).arg(port);
    return documentDefaults ? base + QStringLiteral("/admin/?op=set-printer-options&printer_name=") + queue
                            : base + QStringLiteral("/printers/") + queue;
}

QString CupsSpooler::Snapshot() {
    // Fields are joined with unit (0x1f) and record (0x1e) separators so that neighbouring values
    // cannot run together. Job counts are left out, so queued jobs alone never fire the callback.
    // An unreadable table counts as generation 0.
    QString s;
    Table t;
    ReadTable(t);
    s += QString::number(t.generation) + QLatin1Char('|');
    for (const Resolved& r : Resolve())
        s += r.info.name + QLatin1Char('\x1f') + r.deviceUri + QLatin1Char('\x1f') + r.info.comment +
             QLatin1Char('\x1f') + r.info.driver + QLatin1Char('\x1f') + QString::number(r.info.online) +
             QLatin1Char('\x1e');
    return s;
}

void CupsSpooler::SetChangeCallback(std::function<void()> onChange) {
    // An empty callback only stops watching. Otherwise the queues are fingerprinted every 1.5 s,
    // as scaled by Timing, and `onChange` runs on the watcher's thread.
    m_Watcher.Stop();
    if (onChange)
        m_Watcher.Start(kWatchPeriod, [this] { return Snapshot(); }, std::move(onChange), {});
}
