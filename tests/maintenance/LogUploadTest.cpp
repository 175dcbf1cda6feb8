/*
 * Checks the log upload: packing the data folder into an archive, dropping secret settings,
 * posting the archive to the log service for a printer SN, and the service running that upload.
 * PlantFiles fills a temporary data folder with logs, settings holding the planted token and
 * password, and files that must stay out. Each test then reads the result back, the archive
 * through libarchive's 7z reader in ReadArchive. Tests that upload start a simulator and write its
 * host and port as the LogServer address in the program folder's Nubiscope.ini.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryFile>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "app/CloudPrintService.h"
#include "base/Config.h"
#include "base/Lib_Log.h"
#include "base/ProfileIni.h"
#include "maintenance/Lib_LogUpload.h"
#include "support/NubisimProcess.h"
#include "support/TestSupport.h"

namespace {

using testsupport::ReadText;
using testsupport::WaitUntil;
using testsupport::WriteText;

// Distinct markers that must never appear in any packed or sent bytes.
const QString kToken = QStringLiteral("planted-token-7f3a9c");
const QString kPassword = QStringLiteral("planted-password-b41e");

// Name → content of every member of a 7z archive held in `bytes`; sets `format`.
std::map<QString, QByteArray> ReadArchive(const QByteArray& bytes, QString& format) {
    std::map<QString, QByteArray> members;
    archive* a = archive_read_new();
    archive_read_support_format_7zip(a);
    // An archive that cannot be opened yields an empty map, which makes the later name check fail.
    if (archive_read_open_memory(a, bytes.constData(), size_t(bytes.size())) != ARCHIVE_OK) {
        archive_read_free(a);
        return members;
    }
    archive_entry* entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        // Overwritten for each entry, so it holds the format as read at the last entry.
        format = QString::fromLatin1(archive_format_name(a));
        // The buffer is sized from the entry header, and an empty entry gets no read call.
        QByteArray content(qsizetype(archive_entry_size(entry)), '\0');
        if (!content.isEmpty())
            archive_read_data(a, content.data(), size_t(content.size()));
        // std::map keeps the names sorted, which is the order the tests compare against.
        members[QString::fromUtf8(archive_entry_pathname_utf8(entry))] = content;
    }
    archive_read_free(a);
    return members;
}

class LogUploadTest : public ::testing::Test {
protected:
    testsupport::TempFolders folders;

    QString Data(const QString& relative) const { return QDir(folders.DataDir()).filePath(relative); }

    // A data folder as a running installation leaves it, with secrets where they could sneak in.
    void PlantFiles() {
        WriteText(Data(QStringLiteral("Nubiscope.log")), QStringLiteral("current log\n"));
        WriteText(Data(QStringLiteral("Nubiscope.log.1")), QStringLiteral("rolled log\n"));
        WriteText(Data(QStringLiteral("Nubiscope.ini")),
                  QStringLiteral("[CloudPrinter]\nCloudPrinterCount=1\n[Mqtt]\nUserName=u\nPassword=%1\n"
                                 "[Credentials]\nToken=%2\n")
                      .arg(kPassword, kToken));
        QDir().mkpath(Data(QStringLiteral("ADInfo")));
        WriteText(Data(QStringLiteral("ADInfo/ADInfo.ini")), QStringLiteral("[AD]\nCount=0\n"));
        // An earlier archive, the job list and a plain text file sit in the folder but must not be
        // packed.
        WriteText(Data(QStringLiteral("old_LOG.zip")), QStringLiteral("an earlier archive"));
        WriteText(Data(QStringLiteral("JobList.xml")), QStringLiteral("<jobs/>"));
        WriteText(Data(QStringLiteral("notes.txt")), QStringLiteral("not a log"));
        // A link must not carry a file from outside the folder into the archive.
        QFile::link(QStringLiteral("/etc/hostname"), Data(QStringLiteral("outside.log")));
        // The administrator's file with the credentials, should it sit in the data folder.
        WriteText(folders.ProgramDir() + QStringLiteral("/Nubiscope.ini"),
                  QStringLiteral("[Credentials]\nToken=%1\n").arg(kToken));
    }
};

TEST_F(LogUploadTest, ArchiveTakesLogsAndSettingsWithoutSecrets) {
    PlantFiles();
    const QString archive = Data(QStringLiteral("AABBCCDDEEFF_LOG.zip"));
    QString error;
    // PackArchive reports a failure through the error text.
    ASSERT_TRUE(LogUpload::PackArchive(folders.DataDir(), archive, &error)) << error.toStdString();

    QFile file(archive);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    ASSERT_TRUE(bytes.startsWith(QByteArray("7z\xBC\xAF\x27\x1C", 6))) << "7z, whatever the name says";
    // A BZip2 stream at level 5 starts with "BZh5".
    EXPECT_TRUE(bytes.contains("BZh5"));
    EXPECT_FALSE(bytes.contains(kToken.toUtf8()));
    EXPECT_FALSE(bytes.contains(kPassword.toUtf8()));

    QString format;
    const auto members = ReadArchive(bytes, format);
    std::vector<QString> names;
    for (const auto& [name, content] : members)
        names.push_back(name);
    // Only the four log and settings files are packed. The old archive, JobList.xml, notes.txt,
    // the linked outside.log and the program folder's ini are all left out.
    EXPECT_EQ(names,
              (std::vector<QString>{QStringLiteral("ADInfo/ADInfo.ini"), QStringLiteral("Nubiscope.ini"),
                                    QStringLiteral("Nubiscope.log"), QStringLiteral("Nubiscope.log.1")}));
    EXPECT_EQ(members.at(QStringLiteral("Nubiscope.log")), QByteArray("current log\n"));
    // Settings that are not secret survive the filtering.
    const QByteArray ini = members.at(QStringLiteral("Nubiscope.ini"));
    EXPECT_TRUE(ini.contains("CloudPrinterCount=1")) << ini.toStdString();
    EXPECT_TRUE(ini.contains("UserName=u"));
    for (const auto& [name, content] : members) {
        EXPECT_FALSE(content.contains(kToken.toUtf8())) << name.toStdString();
        EXPECT_FALSE(content.contains(kPassword.toUtf8())) << name.toStdString();
    }
}

TEST_F(LogUploadTest, SecretKeysAreDropped) {
    // Keys naming a password, token, key or check code, in any of these spellings, lose their
    // value; UserName and PortNumber keep it.
    const struct {
        const char* key;
        bool kept;
    } rows[] = {{"Password", false},   {"MqttPassword2", false}, {"access_token", false},
                {"AppKey", false},     {"KeyText", false},       {"CheckCode", false},
                {"check_code", false}, {"UserName", true},       {"PortNumber", true}};
    for (const auto& row : rows) {
        const QString text = QStringLiteral("[Printer1]\n%1=value123\n").arg(QLatin1String(row.key));
        const QString out = LogUpload::WithoutSecrets(text);
        EXPECT_EQ(out.contains(QLatin1String("value123")), row.kept) << row.key << ": " << out.toStdString();
    }
    // A section named credentials, here in lower case, loses every key, even one with a harmless
    // name.
    EXPECT_FALSE(LogUpload::WithoutSecrets(QStringLiteral("[credentials]\nAppID=10086\n")).contains("10086"));
}

TEST_F(LogUploadTest, UploadPostsTheArchiveForTheSn) {
    testsupport::NubisimProcess sim;
    QString error;
    ASSERT_TRUE(sim.Start({}, &error)) << error.toStdString();
    PlantFiles();
    // The upload reads the log server address from the program folder's Nubiscope.ini.
    ProfileIni::WriteString(folders.ProgramDir() + QStringLiteral("/Nubiscope.ini"),
                            QStringLiteral("LogServer"), QStringLiteral("Address"), sim.HostPort());

    QString reply;
    ASSERT_TRUE(LogUpload::UploadLogFile(QStringLiteral("SN0001"), &reply));
    const auto posts = sim.RequestsTo(QStringLiteral("/UpLogFile"));
    ASSERT_EQ(posts.size(), 1u);
    // The request goes to /mcp/sys/UpLogFile with the SN as printer_codes.
    EXPECT_EQ(posts[0].value("path", ""), "/mcp/sys/UpLogFile");
    EXPECT_EQ(posts[0]["params"].value("printer_codes", ""), "SN0001");
    const QByteArray sent = testsupport::NubisimProcess::FileContent(posts[0], "file_content");
    QFile kept(LogUpload::ArchivePath());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly)) << "the archive stays after the upload";
    // The posted bytes equal the archive left at ArchivePath.
    EXPECT_EQ(sent, kept.readAll());
    EXPECT_FALSE(sent.contains(kToken.toUtf8()));

    // The service unreachable: the upload ends quietly with a failure.
    sim.Stop();
    // The reply argument may be left out.
    EXPECT_FALSE(LogUpload::UploadLogFile(QStringLiteral("SN1")));
}

TEST_F(LogUploadTest, ServiceRunsUploadsOnAWorkerForRegisteredPrintersOnly) {
    testsupport::NubisimProcess sim;
    QString error;
    ASSERT_TRUE(sim.Start({}, &error)) << error.toStdString();
    ProfileIni::WriteString(folders.ProgramDir() + QStringLiteral("/Nubiscope.ini"),
                            QStringLiteral("LogServer"), QStringLiteral("Address"), sim.HostPort());
    const QString registry = Data(QStringLiteral("Nubiscope.ini"));
    // Registers one printer with SN AAAAAA.
    WriteText(registry, QStringLiteral("[CloudPrinter]\nCloudPrinterCount=1\n[CloudPrinter01]\nSN=AAAAAA\n"
                                       "CloudPrinterName=P\nSrcLocalPort=9101\n"));
    Logging::Configure(folders.DataDir());
    {
        TCloudPrintService service;
        bool unknownDone = false, unknownOk = true;
        // The lower-case SN is refused. The callback has already run when UploadLogs returns, so
        // no wait is needed.
        service.UploadLogs(QStringLiteral("aaaaaa"), [&](bool ok, const QString&) {
            unknownDone = true;
            unknownOk = ok;
        });
        EXPECT_TRUE(unknownDone && !unknownOk) << "the SN must match exactly";

        bool done = false, uploaded = false;
        service.UploadLogs(QStringLiteral("AAAAAA"), [&](bool ok, const QString&) {
            done = true;
            uploaded = ok;
        });
        // The upload for a registered SN finishes later on a worker, so it is awaited for up to 30
        // seconds.
        ASSERT_TRUE(WaitUntil([&] { return done; }, std::chrono::seconds(30)));
        EXPECT_TRUE(uploaded);
        EXPECT_EQ(sim.RequestsTo(QStringLiteral("/UpLogFile")).size(), 1u);
    }
    // Logging is shut down before the log file is read.
    Logging::Shutdown();
    const QString log = ReadText(Logging::LogFilePath(folders.DataDir()));
    // The log must hold lines for the refused SN, the upload start and its last step.
    EXPECT_TRUE(log.contains(QStringLiteral("不能上传日志文件，当前不包含指定的制造编号：aaaaaa")));
    EXPECT_TRUE(log.contains(QStringLiteral("正在上传文件。")));
    EXPECT_TRUE(log.contains(QStringLiteral("上传文件（最后步骤")));
}

} // namespace
