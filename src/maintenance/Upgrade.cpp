/*
 * Turns the upgrade service's answer into an offer (package address and lower-case digest) and
 * checks that the offer can be verified. It then prepares a downloaded package in a fresh working
 * folder, next to a copy of the helper that installs it, and starts that helper detached. The
 * order follows the data: GetUpdateFileURL makes the call and hands the raw answer to ReadOffer,
 * VerifyOfferText judges the offer, PrepareUpgrade works on the downloaded file, and StartUpgrade
 * launches only the helper path and arguments that PrepareUpgrade recorded in its TPrepared.
 */
#include "maintenance/Upgrade.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include "base/Config.h"
#include "base/Lib_Json.h"
#include "base/Lib_Log.h"
#include "base/NubiError.h"
#include "base/ProgramVersion.h"
#include "cloud/RPC_Print.h"
#include "drivers/Lib_File.h"
#include "platform/VersionRecord.h"

namespace Upgrade {

namespace {

const QString kHelper = QStringLiteral("nubiupgrade");
const QString kLauncher = QStringLiteral("libnubidrop.so");

bool CopyFile(const QString& from, const QString& to, QString& error) {
    // QFile::copy does not overwrite an existing file, so the target is removed first. On failure
    // the source's error text is left in `error`.
    QFile::remove(to);
    QFile source(from);
    if (!source.copy(to)) {
        error = source.errorString();
        return false;
    }
    return true;
}

// The setup file of an unpacked package: the last, in listing order, directly in `folder`.
QString FindSetup(const QString& folder) {
    // Names are sorted with QDir::Name and matched case-insensitively. Each later match replaces
    // the earlier one, so with "nubisetup1.deb" and "nubisetup2.sh" present, the .sh file is
    // returned. Subfolders of the package are not searched.
    QDir dir(folder);
    const QStringList names = dir.entryList(QDir::Files | QDir::NoSymLinks, QDir::Name);
    QString found;
    for (const QString& name : names) {
        const QString lower = name.toLower();
        if (lower.contains(QLatin1String("nubisetup")) &&
            (lower.endsWith(QLatin1String(".deb")) || lower.endsWith(QLatin1String(".sh"))))
            found = dir.filePath(name);
    }
    return found;
}

} // namespace

TOffer ReadOffer(const QString& answer, int callResult, bool force_upgrade) {
    TOffer offer;
    // Without a return_code key the answer is not parsed at all and gives an empty offer. A
    // negative call result is then logged as a communication failure.
    if (!answer.contains(QStringLiteral("\"return_code\""), Qt::CaseInsensitive)) {
        if (callResult < 0)
            TLog::Trace(QStringLiteral("查询升级信息时发生通讯错误：%1").arg(callResult));
        return offer;
    }
    try {
        const LibJson::TEnvelope env = LibJson::ReadEnvelope(answer);
        if (env.ReturnCode != 0) {
            TLog::Trace(QStringLiteral("查询升级信息时，服务器返回错误信息：%1").arg(env.ReturnCode));
            return offer;
        }
        // is_force counts only when the key is present and its value is exactly 1. A missing value
        // defaults to 0, so only `force_upgrade` can produce an offer in that case.
        const bool isForce = answer.contains(QStringLiteral("\"is_force\""), Qt::CaseInsensitive) &&
                             LibJson::IntOf(env.data, "is_force", 0) == 1;
        // Both paths need DownUrl; without it the offer stays empty. The digest is trimmed and
        // lowered so that VerifyOfferText's lower-case-only pattern accepts upper-case hex from
        // the service.
        if ((force_upgrade || isForce) && LibJson::Has(env.data, "DownUrl")) {
            offer.url = LibJson::StrOf(env.data, "DownUrl");
            offer.sha256 = LibJson::StrOf(env.data, "sha256").trimmed().toLower();
        }
    } catch (const std::exception&) {
        // Any exception while reading the envelope or its data is logged as return code -1 and
        // yields the empty offer.
        TLog::Trace(QStringLiteral("查询升级信息时，服务器返回错误信息：%1").arg(-1));
    }
    return offer;
}

TOffer GetUpdateFileURL(bool force_upgrade, bool trimVersion) {
    QString answer;
    const int result = CloudServiceInfo::GetUpgradeInfo(ProgramVersionText(trimVersion), answer);
    // The force flag is logged as "-1" when set and "0" otherwise, followed by the whole answer.
    TLog::Trace(QStringLiteral("查询版本升级信息（force标志：%1）返回：\r\n%2")
                    .arg(force_upgrade ? QStringLiteral("-1") : QStringLiteral("0"), answer));
    return ReadOffer(answer, result, force_upgrade);
}

QString VerifyOfferText(const TOffer& offer) {
    // Empty and plain-http addresses fail this first test, whatever the case of the scheme. The
    // digest must then be exactly 64 lower-case hex digits, so a 63-digit or blank digest is
    // refused.
    if (!offer.url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        return QStringLiteral("更新文件的地址不是 https 地址，无法验证，更新不能执行。");
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    if (!hex.match(offer.sha256).hasMatch())
        return QStringLiteral("服务器没有提供更新文件的校验值，无法验证，更新不能执行。");
    return {};
}

QString DownloadFolder() {
    return Paths::DataPath(QStringLiteral("Upgrade"));
}

TPrepared PrepareUpgrade(const QString& file, const QString& programDir, const QString& mainProgram,
                         TDateTime now) {
    TPrepared prepared;
    const QFileInfo info(file);
    // The folder name carries the time to the minute (yyMMddHHmm, ten digits). Two preparations
    // within the same minute therefore use the same folder, which is why an existing one is
    // deleted before it is recreated.
    const QString work = info.absolutePath() + QStringLiteral("/Update") +
                         DateTime::ToQDateTime(now).toString(QStringLiteral("yyMMddHHmm")) + QLatin1Char('/');
    prepared.helper = work + kHelper;
    if (QFileInfo::exists(work))
        Lib_DeleteDir(work);
    Lib_ForceDirectories(work);
    TLog::Warn(QStringLiteral("Upgrade 01"));

    QString error;
    // A failed helper copy is recorded rather than thrown, so the package is still unpacked. The
    // caller decides from `helperCopied` whether to go on.
    if (!CopyFile(QDir(programDir).filePath(kHelper), prepared.helper, error)) {
        prepared.helperCopied = false;
        prepared.copyError = error;
    } else {
        // Owner-only read, write and execute, so the copied helper can be started by StartUpgrade.
        QFile::setPermissions(prepared.helper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The helper restarts the program through the launcher, found beside it.
        CopyFile(QDir(programDir).filePath(kLauncher), work + kLauncher, error);
    }
    TLog::Warn(QStringLiteral("Upgrade 02"));

    // The suffix is compared in upper case with a dot, so "pkg.Zip" gives ".ZIP". Only the last
    // suffix counts: "a.tar.gz" gives ".GZ" and ends in the format error.
    const QString ext = QLatin1Char('.') + info.suffix().toUpper();
    if (ext == QLatin1String(".ZIP")) {
        TLog::Warn(QStringLiteral("Upgrade 释放文件到目录：%1").arg(work));
        QString unpackError;
        if (!Lib_UnZipFile(file, work, &unpackError)) {
            TLog::Error(QStringLiteral("Upgrade 释放文件（%1）失败：%2").arg(file, unpackError));
            throw NubiError(QStringLiteral("Upgrade 释放文件失败，更新不能执行。\r\n") + unpackError);
        }
        prepared.setup = FindSetup(work);
        if (prepared.setup.isEmpty())
            throw NubiError(QStringLiteral("出错了，文件包解压后找不到安装程序！"));
    } else if (ext == QLatin1String(".DEB")) {
        // A .deb is its own setup file. It is copied into the working folder so that it lies
        // beside the helper.
        prepared.setup = work + info.fileName();
        if (!QFileInfo::exists(prepared.setup))
            QFile::copy(file, prepared.setup);
    } else {
        throw NubiError(QStringLiteral("下载文件的格式错误：%1").arg(ext));
    }

    // `arguments` go to the process one by one without shell quoting. `parameters` is the same
    // pair quoted on one line, built only for the log.
    prepared.arguments = {QStringLiteral("SetupProgram=") + prepared.setup,
                          QStringLiteral("MainProgram=") + mainProgram};
    prepared.parameters = QStringLiteral("SetupProgram=\"") + prepared.setup +
                          QStringLiteral("\" MainProgram=\"") + mainProgram + QStringLiteral("\"");
    TLog::Warn(QStringLiteral("Upgrade 即将运行更新：%1").arg(prepared.parameters));
    return prepared;
}

bool StartUpgrade(const TPrepared& prepared) {
    // The helper's own folder is its working directory, which is where the launcher copy was
    // placed.
    return QProcess::startDetached(prepared.helper, prepared.arguments,
                                   QFileInfo(prepared.helper).absolutePath());
}

} // namespace Upgrade
