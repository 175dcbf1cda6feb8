// nubiupgrade SetupProgram=FILE MainProgram=FILE
//
// Started by the program from a copy in the upgrade's working folder, after the package there
// was checked. Waits for the program to end, installs the package (a .deb through apt-get,
// elevated with pkexec, for an installation from the Debian package; a setup script run as
// "sh SCRIPT --prefix PREFIX" for an installation made with cmake --install), then starts the
// program again as the user through the launcher library beside it. No step goes through a
// shell command line.

#include <chrono>
#include <cstdio>
#include <thread>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <dlfcn.h>
#include <unistd.h>

#include "base/Timing.h"

using namespace std::chrono_literals;

namespace {

void Say(const QString& text) {
    std::fprintf(stderr, "nubiupgrade: %s\n", text.toLocal8Bit().constData());
}

bool RunningProgram(const QString& program) {
    const QString self = QString::number(getpid());
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (pid == self || pid.toLongLong() <= 0)
            continue;
        const QString exe =
            QFileInfo(QStringLiteral("/proc/") + pid + QStringLiteral("/exe")).symLinkTarget();
        if (!exe.isEmpty() && exe == program)
            return true;
    }
    return false;
}

bool FromDebianPackage(const QString& program) {
    QProcess query;
    query.start(QStringLiteral("dpkg-query"), {QStringLiteral("-S"), program});
    return query.waitForFinished(30000) && query.exitStatus() == QProcess::NormalExit &&
           query.exitCode() == 0;
}

// Runs a step to its end; true when it succeeded.
bool Run(const QString& program, const QStringList& arguments) {
    Say(QStringLiteral("running %1 %2").arg(program, arguments.join(QLatin1Char(' '))));
    QProcess step;
    step.setProcessChannelMode(QProcess::ForwardedChannels);
    step.start(program, arguments);
    if (!step.waitForStarted(30000)) {
        Say(QStringLiteral("cannot start %1: %2").arg(program, step.errorString()));
        return false;
    }
    step.waitForFinished(-1);
    return step.exitStatus() == QProcess::NormalExit && step.exitCode() == 0;
}

bool Install(const QString& setup, const QString& mainProgram) {
    const QString ext = QFileInfo(setup).suffix().toLower();
    const bool packaged = FromDebianPackage(mainProgram);
    if (packaged != (ext == QLatin1String("deb"))) {
        Say(packaged
                ? QStringLiteral("this installation came from the Debian package; it needs a .deb")
                : QStringLiteral(
                      "this installation was not made from the Debian package; it needs a setup script"));
        return false;
    }
    if (ext == QLatin1String("deb")) {
        QStringList apt = {QStringLiteral("apt-get"), QStringLiteral("install"), QStringLiteral("-y"), setup};
        if (geteuid() == 0)
            return Run(apt.takeFirst(), apt);
        return Run(QStringLiteral("pkexec"), apt);
    }
    // <prefix>/bin/<program>: the script installs into the same prefix.
    QDir bin = QFileInfo(mainProgram).absoluteDir();
    QString prefix = bin.absolutePath();
    if (bin.dirName() == QLatin1String("bin") && bin.cdUp())
        prefix = bin.absolutePath();
    return Run(QStringLiteral("/bin/sh"), {setup, QStringLiteral("--prefix"), prefix});
}

bool Restart(const QString& mainProgram) {
    // The program itself ran as root (no elevation in between): it starts as it ran.
    if (geteuid() == 0 && qEnvironmentVariableIsEmpty("PKEXEC_UID") &&
        qEnvironmentVariableIsEmpty("SUDO_UID"))
        return QProcess::startDetached(mainProgram, {});
    const QString library = QCoreApplication::applicationDirPath() + QStringLiteral("/libnubidrop.so");
    if (void* handle = dlopen(QFile::encodeName(library).constData(), RTLD_NOW | RTLD_LOCAL)) {
        using Start = int32_t (*)(char16_t*);
        if (auto start = reinterpret_cast<Start>(dlsym(handle, "DeElevateStartProcess"))) {
            QString quoted = mainProgram;
            quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
            std::u16string line = QString(QLatin1Char('\'') + quoted + QLatin1Char('\'')).toStdU16String();
            const bool started = start(line.data()) != 0;
            dlclose(handle);
            return started;
        }
        dlclose(handle);
    }
    Say(QStringLiteral("launcher library not found (%1); starting the program directly").arg(library));
    return QProcess::startDetached(mainProgram, {});
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString setup, mainProgram;
    for (const QString& arg : app.arguments().mid(1)) {
        if (arg.startsWith(QLatin1String("SetupProgram=")))
            setup = arg.mid(13);
        else if (arg.startsWith(QLatin1String("MainProgram=")))
            mainProgram = arg.mid(12);
    }
    if (setup.isEmpty() || mainProgram.isEmpty()) {
        Say(QStringLiteral("usage: nubiupgrade SetupProgram=FILE MainProgram=FILE"));
        return 2;
    }
    const QString program = QFileInfo(mainProgram).canonicalFilePath();
    // The program ends right after starting us; give it a minute, then go on regardless.
    const auto deadline = std::chrono::steady_clock::now() + Timing::Scaled(60s);
    while (!program.isEmpty() && RunningProgram(program) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);

    const bool installed = Install(setup, mainProgram);
    Say(installed ? QStringLiteral("installed %1").arg(setup)
                  : QStringLiteral("installation failed: %1").arg(setup));
    if (!Restart(mainProgram)) {
        Say(QStringLiteral("cannot start %1 again").arg(mainProgram));
        return 1;
    }
    return installed ? 0 : 1;
}
