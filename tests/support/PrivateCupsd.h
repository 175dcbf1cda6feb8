#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace testsupport {

// A cupsd of the test's own: configuration, spool and logs in a temporary folder, listening on a
// free loopback port, stopped with the object. The system's CUPS folders are only read.
class PrivateCupsd {
public:
    PrivateCupsd() = default;
    ~PrivateCupsd() { Stop(); }
    PrivateCupsd(const PrivateCupsd&) = delete;
    PrivateCupsd& operator=(const PrivateCupsd&) = delete;

    // Empty when running, else why not. `extraFilters` are programs added to the system's filters
    // for this cupsd only (its ServerBin is then a folder of links to the system's programs).
    QString Start(const QStringList& extraFilters = {});
    void Stop();
    // Why a test cannot use a private cupsd on this machine (missing program, not root); empty
    // when it can. Tests skip on this.
    static QString Unavailable();

    QString Server() const { return QStringLiteral("127.0.0.1:%1").arg(m_Port); }
    QString Root() const { return m_Dir.path(); }
    QString ErrorLog() const;

    // Runs a CUPS client program against this server; its standard output and error.
    QString Client(const QString& program, QStringList args, int* exitCode = nullptr) const;

private:
    QString MakeServerBin(const QStringList& extraFilters);

    QTemporaryDir m_Dir;
    QProcess m_Process;
    int m_Port = 0;
};

} // namespace testsupport
