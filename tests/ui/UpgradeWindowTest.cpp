/*
 * Runs the upgrade window end to end against two NubisimProcess servers: `service` answers the
 * version query over plain http, and `files` serves packages over TLS with a certificate made in
 * SetUp and saved as the CA file. SetUp also copies the upgrade helper and a library into the
 * program folder and writes a shell script as the main program, which leaves a `started` file in
 * the marks folder when run. Each test adds packages with AddPackage, scripts one version answer
 * with Offer, then calls Show, which runs the window and reports how it ended.
 */
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "base/Config.h"
#include "support/NubisimProcess.h"
#include "support/TestArchive.h"
#include "support/TestCertificate.h"
#include "support/TestSupport.h"
#include "ui/AccessibleTree.h"
#include "ui/frmUpgrade.h"

namespace {

using json = nlohmann::json;
using testsupport::ReadText;
using testsupport::WaitUntil;
using testsupport::WriteText;

// The version query answers on plain http (nubisim as the cloud service); the package comes
// from a second nubisim over https, trusted through the configured CA file.
class UpgradeWindowTest : public ::testing::Test {
protected:
    testsupport::TempFolders folders;
    testsupport::NubisimProcess service, files;
    // `marks` collects files written by the scripts; `program` is the script the window treats as
    // the main program.
    QString marks, program;

    void SetUp() override {
        QString error;
        ASSERT_TRUE(service.Start({}, &error)) << error.toStdString();
        service.ConfigureClient();
        const QString cert = folders.DataDir() + QStringLiteral("/cert.pem");
        const QString key = folders.DataDir() + QStringLiteral("/key.pem");
        ASSERT_TRUE(testsupport::MakeCertificate(cert, key));
        ASSERT_TRUE(
            files.Start({QStringLiteral("--tls-cert"), cert, QStringLiteral("--tls-key"), key}, &error))
            << error.toStdString();
        SaveSetting(Keys::CloudServerCAFile, cert);

        // The window takes ProgramDir from the test, so the helper and its library must be copied
        // there.
        for (const char* name : {"nubiupgrade", "libnubidrop.so"})
            ASSERT_TRUE(QFile::copy(testsupport::BinPath(QLatin1String(name)),
                                    folders.ProgramDir() + QLatin1Char('/') + QLatin1String(name)));
        marks = folders.DataDir() + QStringLiteral("/marks");
        ASSERT_TRUE(QDir().mkpath(marks + QStringLiteral("/bin")));
        program = marks + QStringLiteral("/bin/nubiscope");
        WriteText(
            program,
            QStringLiteral("#!/bin/sh\necho again > '%1/started.tmp' && mv '%1/started.tmp' '%1/started'\n")
                .arg(marks));
        // Owner read, write and execute, so the script can run.
        QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // A package with a setup script that leaves a mark; returns nubisim's record of it.
    json AddPackage(const QString& name, const char* setupName = "nubisetup.sh") {
        const QString zip = folders.DataDir() + QLatin1Char('/') + name;
        // The zip holds one entry, named `setupName`, whose script writes its arguments into
        // marks/setup; any other name leaves the package without nubisetup.sh.
        EXPECT_TRUE(testsupport::WriteZip(
            zip, {{setupName, QStringLiteral("echo \"$@\" > '%1/setup'\n").arg(marks).toUtf8()}}));
        QFile f(zip);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        // The returned record carries the `path` used by Url and the `sha256` passed to Offer.
        return files.AddFile(name, f.readAll());
    }

    void Offer(const QString& url, const QString& sha256, int isForce = 0) {
        const json data = {
            {"DownUrl", url.toStdString()}, {"Version", "9.9.9"},  {"Memo", ""},
            {"PublishDate", "2026-12-01"},  {"is_force", isForce}, {"sha256", sha256.toStdString()}};
        const json body = {{"return_code", 0}, {"return_msg", ""}, {"return_data", data}};
        // Scripts a single GetUpgradeInfo answer; an empty URL means no newer version.
        ASSERT_TRUE(service.Script({{"path", "GetUpgradeInfo"}, {"body", body.dump()}, {"times", 1}}));
    }

    QString Url(const json& file) const {
        // A record without `path` yields the base URL alone.
        return files.BaseUrl() + QString::fromStdString(file.value("path", ""));
    }

    struct Run {
        // Stays -1 when the window never finishes; `errors` collects the texts of error boxes.
        int result = -1;
        QString info;
        QStringList errors;
    };
    // Shows the window in the manual check's mode and waits until it closes or settles on `settled`.
    Run Show(const QString& settled = {}) {
        TFormUpgrade w;
        w.m_ForceUpgrade = true;
        w.ProgramDir = folders.ProgramDir();
        w.MainProgram = program;
        Run run;
        w.ShowErrorBox = [&](const QString&, const QString& text) { run.errors << text; };
        QSignalSpy finished(&w, &QDialog::finished);
        w.show();
        EXPECT_EQ(w.Info()->text(), QStringLiteral("正在检查更新信息。"));
        // Waits up to 60 seconds; its result is ignored, since the fields read next show whether
        // the window finished or settled.
        WaitUntil(
            [&] { return !finished.isEmpty() || (!settled.isEmpty() && w.Info()->text().contains(settled)); },
            std::chrono::seconds(60));
        run.info = w.Info()->text();
        if (!finished.isEmpty())
            run.result = finished.first().first().toInt();
        else
            EXPECT_TRUE(w.UpgradeButton()->isEnabled()) << "the user can try again";
        return run;
    }
};

TEST_F(UpgradeWindowTest, AVerifiedPackageRunsTheHelperWhichStartsTheProgramAgain) {
    const json package = AddPackage(QStringLiteral("Nubiscope-9.9.9.zip"));
    Offer(Url(package), QString::fromStdString(package.value("sha256", "")));
    const Run run = Show();
    // ResultRetry is how the window ends after handing a verified package to the helper.
    ASSERT_EQ(run.result, TFormUpgrade::ResultRetry) << run.info.toStdString();
    EXPECT_TRUE(run.errors.isEmpty());
    ASSERT_TRUE(WaitUntil([&] { return QFile::exists(marks + QStringLiteral("/started")); },
                          std::chrono::seconds(60)));
    // The setup script got `--prefix` and the marks folder, the parent of the program's bin
    // folder.
    EXPECT_EQ(ReadText(marks + QStringLiteral("/setup")).trimmed(), QStringLiteral("--prefix ") + marks);
    EXPECT_EQ(service.RequestsTo(QStringLiteral("/GetUpgradeInfo")).size(), 1u);
}

TEST_F(UpgradeWindowTest, PackagesThatDoNotCheckOutRunNothing) {
    const json good = AddPackage(QStringLiteral("good.zip"));
    const json noSetup = AddPackage(QStringLiteral("nosetup.zip"), "install.sh");
    const json rar = files.AddFile(QStringLiteral("setup.rar"), "Rar!\x1a\x07");
    const QString sha = QString::fromStdString(good.value("sha256", ""));
    // Each row names the case, the URL and checksum to offer, an optional script for the package
    // server, and the text the window must settle on.
    const struct {
        const char* what;
        QString url, sha256;
        json script;
        QString expected;
    } rows[] = {
        {"wrong checksum", Url(good), QString(64, QLatin1Char('0')), nullptr,
         QStringLiteral("下载更新文件失败")},
        {"cut download",
         Url(good),
         sha,
         {{"path", "/files/good.zip"}, {"truncate", 10}, {"times", 1}},
         QStringLiteral("下载更新文件失败")},
        {"plain http", Url(good).replace(QStringLiteral("https://"), QStringLiteral("http://")), sha, nullptr,
         QStringLiteral("无法验证")},
        {"no checksum", Url(good), QString(), nullptr, QStringLiteral("无法验证")},
        {"no setup inside", Url(noSetup), QString::fromStdString(noSetup.value("sha256", "")), nullptr,
         QStringLiteral("出错了，文件包解压后找不到安装程序！")},
        {"rar", Url(rar), QString::fromStdString(rar.value("sha256", "")), nullptr,
         QStringLiteral("下载文件的格式错误：.RAR")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A script applies to the package server before the offer, for example truncating the next
        // download of good.zip once.
        if (!row.script.is_null()) {
            ASSERT_TRUE(files.Script(row.script));
        }
        Offer(row.url, row.sha256);
        const Run run = Show(row.expected);
        EXPECT_NE(run.result, TFormUpgrade::ResultRetry);
        EXPECT_TRUE(run.info.contains(row.expected)) << run.info.toStdString();
    }
    // No row may run a setup script, so marks/setup must never appear.
    EXPECT_FALSE(QFile::exists(marks + QStringLiteral("/setup"))) << "nothing ran";
}

TEST_F(UpgradeWindowTest, NoNewerVersionSaysSoAndCloses) {
    // An empty URL and checksum make the window report no update and close with Rejected.
    Offer(QString(), QString());
    const Run run = Show();
    EXPECT_EQ(run.result, QDialog::Rejected);
    EXPECT_EQ(run.info, QStringLiteral("当前版本无需更新。"));
}

TEST_F(UpgradeWindowTest, EveryControlHasANameAndTheKeyboardReachesIt) {
    TFormUpgrade w;
    w.show();
    EXPECT_TRUE(a11y::UnnamedActionable(&w).isEmpty())
        << a11y::UnnamedActionable(&w).join(", ").toStdString();
    EXPECT_TRUE(a11y::TabChain(&w).contains(QStringLiteral("检查更新")))
        << a11y::TabChain(&w).join(", ").toStdString();
}

} // namespace
