/*
 * Runs a cupsd of the test's own out of a temporary folder. Start first checks Unavailable, then
 * makes the spool subfolders and, only when extra filters are given, builds a ServerBin of links.
 * It then writes cupsd.conf and cups-files.conf pointing every folder into the temporary one,
 * launches cupsd in the foreground and polls until it answers. Stop terminates it and kills it if
 * needed; Client runs CUPS command-line programs against its port, and ErrorLog reads the log kept
 * in the folder.
 */
#include "PrivateCupsd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include "NubisimProcess.h"
#include "TestSupport.h"
#include "platform/CupsSpooler.h"

namespace testsupport {

namespace {

const char kCupsd[] = "/usr/sbin/cupsd";
const char kSystemServerBin[] = "/usr/lib/cups";

// rwxr-xr-x: other users, such as the one filters run as, may enter and read, while only the owner
// writes.
constexpr QFile::Permissions kOpenFolder = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                           QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                           QFile::ExeOther;

} // namespace

QString PrivateCupsd::Unavailable() {
    if (!QFile::exists(QString::fromLatin1(kCupsd)))
        return QStringLiteral("cupsd is not installed (scripts/install-deps.sh installs it)");
    // Checked before anything is written, so a test that skips on this leaves no half-made folder
    // behind.
    if (::geteuid() != 0)
        return QStringLiteral("a private cupsd needs root");
    return {};
}

// cupsd runs only programs in its ServerBin that root owns and nobody else may change, in folders
// of the same kind: the folder is root's, and each entry links to the system's program or ours.
QString PrivateCupsd::MakeServerBin(const QStringList& extraFilters) {
    const QString bin = m_Dir.filePath(QStringLiteral("bin"));
    const QString filters = bin + QStringLiteral("/filter");
    // mkpath makes bin and bin/filter in one call; an empty result tells Start that the ServerBin
    // could not be built.
    if (!QDir().mkpath(filters))
        return {};
    QFile::setPermissions(bin, kOpenFolder);
    QFile::setPermissions(filters, kOpenFolder);
    const QDir system(QString::fromLatin1(kSystemServerBin));
    for (const QString& entry : system.entryList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
        // filter is not linked as a whole: it becomes a real folder so that extra filters can sit
        // beside the system's.
        if (entry == QLatin1String("filter"))
            continue;
        if (!QFile::link(system.filePath(entry), bin + QLatin1Char('/') + entry))
            return {};
    }
    const QDir systemFilters(system.filePath(QStringLiteral("filter")));
    // Only files of the system's filter folder are linked; subfolders there are left out.
    for (const QString& entry : systemFilters.entryList(QDir::Files | QDir::NoDotAndDotDot))
        if (!QFile::link(systemFilters.filePath(entry), filters + QLatin1Char('/') + entry))
            return {};
    // Links take the program's file name, so a second extra filter with the same name makes the
    // link fail and the whole build return empty.
    for (const QString& program : extraFilters)
        if (!QFile::link(QFileInfo(program).absoluteFilePath(),
                         filters + QLatin1Char('/') + QFileInfo(program).fileName()))
            return {};
    return bin;
}

QString PrivateCupsd::Start(const QStringList& extraFilters) {
    if (const QString why = Unavailable(); !why.isEmpty())
        return why;
    // cupsd runs its backends and filters as user lp: they must reach the spool folder.
    QFile::setPermissions(m_Dir.path(), kOpenFolder);
    // The subfolders that the two configuration files refer to: ServerRoot, RequestRoot, CacheDir,
    // StateDir, logs and TempDir.
    for (const char* sub : {"etc", "spool", "cache", "state", "log", "tmp"})
        QDir(m_Dir.path()).mkpath(QString::fromLatin1(sub));
    // Filters (as lp) keep their temporary files there, as in the system's own spool folder.
    ::chmod(QFile::encodeName(m_Dir.filePath(QStringLiteral("tmp"))).constData(), 01777);
    // Without extra filters the system's ServerBin is used unchanged.
    QString serverBin = QString::fromLatin1(kSystemServerBin);
    if (!extraFilters.isEmpty()) {
        serverBin = MakeServerBin(extraFilters);
        if (serverBin.isEmpty())
            return QStringLiteral("cannot build a ServerBin in ") + m_Dir.path();
    }
    // A port found free just before; cupsd binds it through the Listen line below.
    m_Port = ClosedLoopbackPort();
    const QString root = m_Dir.path();
    // Access only from loopback and no authentication, so test clients need no credentials.
    WriteText(root + QStringLiteral("/etc/cupsd.conf"),
              QStringLiteral("Listen 127.0.0.1:%1\nLogLevel warn\nWebInterface No\n"
                             "DefaultAuthType None\nBrowsing No\n"
                             "<Location />\n  Order allow,deny\n  Allow from 127.0.0.1\n</Location>\n"
                             "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n"
                             "</Policy>\n")
                  .arg(m_Port));
    // %1 is the temporary root and %2 the ServerBin; DataDir stays the system's, which is only
    // read.
    WriteText(root + QStringLiteral("/etc/cups-files.conf"),
              QStringLiteral("ServerRoot %1/etc\nServerBin %2\nDataDir /usr/share/cups\n"
                             "RequestRoot %1/spool\nCacheDir %1/cache\nStateDir %1/state\n"
                             "TempDir %1/tmp\nAccessLog %1/log/access_log\n"
                             "ErrorLog %1/log/error_log\nPageLog %1/log/page_log\n")
                  .arg(root, serverBin));
    // cupsd's error output goes to the test's own stderr, so startup failures show in the test
    // log.
    m_Process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // -f keeps cupsd in the foreground so this QProcess owns it and Stop can end it; -c and -s
    // name the two files written above.
    m_Process.start(QString::fromLatin1(kCupsd),
                    {QStringLiteral("-f"), QStringLiteral("-c"), root + QStringLiteral("/etc/cupsd.conf"),
                     QStringLiteral("-s"), root + QStringLiteral("/etc/cups-files.conf")});
    if (!m_Process.waitForStarted(10000))
        return QStringLiteral("cupsd did not start: ") + m_Process.errorString();
    // A started process is not yet a listening one: this polls for up to 15 s, and on timeout the
    // error log gives the reason.
    if (!WaitUntil([&] { return CupsSpooler::ServerAnswers(Server()); }, std::chrono::seconds(15)))
        return QStringLiteral("cupsd does not answer: ") + ErrorLog();
    return {};
}

void PrivateCupsd::Stop() {
    // Returns at once when the process was never started or has already ended, so the destructor
    // may call it after an explicit Stop.
    if (m_Process.state() == QProcess::NotRunning)
        return;
    // Terminate first with 10 s to finish, then kill; the final wait collects the killed process.
    m_Process.terminate();
    if (!m_Process.waitForFinished(10000))
        m_Process.kill();
    m_Process.waitForFinished(5000);
}

QString PrivateCupsd::ErrorLog() const {
    return ReadText(m_Dir.filePath(QStringLiteral("log/error_log")));
}

QString PrivateCupsd::Client(const QString& program, QStringList args, int* exitCode) const {
    QProcess p;
    args.prepend(Server());
    args.prepend(QStringLiteral("-h"));
    p.start(program, args);
    p.waitForFinished(30000);
    // -1 when the program did not exit normally, for example when it crashed.
    if (exitCode)
        *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    // Output and error are joined, output first; their lines are not interleaved.
    return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
}

} // namespace testsupport
