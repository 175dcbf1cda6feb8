/*
 * Prepares the program folder and the environment for tests of driver installation; each helper
 * writes a setting, a link or a copy and fails the test through ASSERT_TRUE when it cannot.
 */
#include "support/ProgramSetup.h"

#include <memory>

#include <QFile>

#include "base/Config.h"
#include "drivers/Lib_File.h"
#include "platform/EmbeddedSpooler.h"

namespace testsupport {

void UseEmbeddedSpooler() {
    WriteText(Paths::ProgramIni(), QStringLiteral("[Setting]\nSpooler=embedded\n"));
    // The ini file reaches the programs this process starts; this process's own spooler is
    // replaced directly.
    SetSpooler(std::make_unique<EmbeddedSpooler>());
}

void LinkNubitool(const TempFolders& folders) {
    ASSERT_TRUE(
        QFile::link(BinPath(QStringLiteral("nubitool")), folders.ProgramDir() + QStringLiteral("/nubitool")));
}

void CopyDriverCatalogue(const TempFolders& folders) {
    ASSERT_TRUE(Lib_CopyDir(QStringLiteral(NUBI_BIN_DIR "/Driver"),
                            folders.ProgramDir() + QStringLiteral("/Driver")));
}

void StartCatalogueSim(NubisimProcess& sim) {
    QString error;
    ASSERT_TRUE(sim.Start({QStringLiteral("--no-sign-check"), QStringLiteral("--files"),
                           QStringLiteral(NUBI_BIN_DIR "/Driver")},
                          &error))
        << error.toStdString();
    // Reached only after Start succeeded, since ASSERT_TRUE returns early, and the client settings
    // need the port Start chose.
    sim.ConfigureClient();
}

} // namespace testsupport
