#pragma once

#include <QString>
#include <QStringList>

#include "base/DateTime.h"

// The software upgrade: the version query, and the preparation of a downloaded package for the
// upgrade helper `nubiupgrade`, which installs it after the program has ended and starts the
// program again. Nothing downloaded is run unless it came over https and matches the SHA-256
// the service gave with the address.
namespace Upgrade {

// What the service offers: the package address and its digest (64 hex digits; empty when the
// answer named none).
struct TOffer {
    QString url;
    QString sha256;
    bool Empty() const { return url.isEmpty(); }
};

// The version query as the upgrade window asks it. `trimVersion` keeps only three parts of the
// program's version (the window's forced mode). An address is offered only when
// `force_upgrade` is set or the service marks the upgrade as forced; every failure gives none.
TOffer GetUpdateFileURL(bool force_upgrade, bool trimVersion);
// The same on a given answer and call result (the query's reading, apart from the call).
TOffer ReadOffer(const QString& answer, int callResult, bool force_upgrade);

// Why the offer cannot be trusted (not https, no or malformed digest); empty when it can.
QString VerifyOfferText(const TOffer& offer);

// <data folder>/Upgrade, where packages are downloaded.
QString DownloadFolder();

// What runs the installation: the helper copy and its two arguments.
struct TPrepared {
    QString helper; // the copy of nubiupgrade in the working folder
    QStringList arguments;
    QString setup;      // the setup file the helper installs
    QString parameters; // the arguments as one line, for the log
    bool helperCopied = true;
    QString copyError; // the system's text when the helper could not be copied
};

// Prepares the downloaded `file` for installation: a fresh working folder "Update<YYMMDDHHMM>"
// beside it, copies of the helper and the launcher from `programDir`, and the setup file (the
// package itself for a .deb; for a .zip, unpacked with the archive module, the last
// "nubisetup*.deb" or "nubisetup*.sh" directly in the folder). Throws NubiError with the texts
// the window shows for a package it cannot use. A failed helper copy does not stop the steps
// (`helperCopied` false).
TPrepared PrepareUpgrade(const QString& file, const QString& programDir, const QString& mainProgram,
                         TDateTime now);

// Starts the helper without waiting; false when it could not be started.
bool StartUpgrade(const TPrepared& prepared);

} // namespace Upgrade
