// The small file helpers several features share, and the version record of our programs.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "base/DateTime.h"
#include "drivers/Lib_File.h"
#include "support/TestSupport.h"

namespace {

// Writes the raw bytes to the path and truncates any earlier content, so every case can reuse the
// same file name. ASSERT_TRUE inside a void helper only returns from the helper, so a failed open
// does not stop the calling test.
void WriteBytes(const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// Each case gives the head of a file and the two extensions that the three-argument overload must
// set. The two-argument overload must give the second of them. The jpg row shows the two can
// differ (.jpg against .png). A leading blank, plain text, two bytes or nothing all fall back to
// .bin, while three bytes of a PDF head are already enough for .pdf.
TEST(FileUtilitiesTest, GetFileTypeLooksAtTheFirstBytes) {
    struct Case {
        const char* name;
        QByteArray head;
        const char* ext1;
        const char* ext2;
    } cases[] = {
        {"pdf", "%PDF-1.7\n%\xE2\xE3", ".pdf", ".pdf"},
        {"png", "\x89PNG\r\n\x1A\n", ".png", ".png"},
        {"jpg", "\xFF\xD8\xFF\xE0\0\x10JFIF", ".jpg", ".png"},
        {"json", "{\"return_code\":0}", ".json", ".json"},
        {"json with a blank first", "{ \"a\": 1}", ".bin", ".bin"},
        {"three bytes of a pdf", "%PD", ".pdf", ".pdf"},
        {"cut short", "%P", ".bin", ".bin"},
        {"empty", "", ".bin", ".bin"},
        {"text", "hello world", ".bin", ".bin"},
    };
    QTemporaryDir tmp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = tmp.filePath(QStringLiteral("f"));
        WriteBytes(file, c.head);
        // Both outputs start as "old", so the expectations prove that the call overwrote them.
        QString ext1 = QStringLiteral("old"), ext2 = QStringLiteral("old");
        EXPECT_TRUE(Lib_GetFileType(file, ext1, ext2));
        EXPECT_EQ(ext1, QLatin1String(c.ext1));
        EXPECT_EQ(ext2, QLatin1String(c.ext2));
        QString only;
        EXPECT_TRUE(Lib_GetFileType(file, only));
        EXPECT_EQ(only, QLatin1String(c.ext2));
    }
    // A missing file: ext2 emptied, ext1 untouched.
    QString ext1 = QStringLiteral("old"), ext2 = QStringLiteral("old");
    EXPECT_FALSE(Lib_GetFileType(tmp.filePath(QStringLiteral("missing")), ext1, ext2));
    EXPECT_EQ(ext1, QStringLiteral("old"));
    EXPECT_TRUE(ext2.isEmpty());
}

// The name is everything after the last '/', even when that slash sits inside a query string. So a
// URL ending in '/' and an empty URL both give an empty name, and text without any slash comes
// back whole.
TEST(FileUtilitiesTest, UrlFileNameIsTheTextAfterTheLastSlash) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://127.0.0.1:8080/files/drivers/vp58.zip", "vp58.zip"},
        {"http://host/dir/", ""},
        {"plain.zip", "plain.zip"},
        {"", ""},
        {"http://host/a?b=c/d.exe", "d.exe"},
    };
    for (const auto& [url, name] : cases)
        EXPECT_EQ(Lib_GetURLFileName(QString::fromUtf8(url)), QString::fromUtf8(name)) << url;
}

TEST(FileUtilitiesTest, ForceDirectoriesAndCreateFileUseTheUsersDefaultRights) {
    QTemporaryDir tmp;
    // A fixed umask of 022 makes the expected modes certain: 0755 for each created folder and 0644
    // for the file. The old mask is put back before the error cases.
    const mode_t saved = ::umask(022);
    const QString deep = tmp.filePath(QStringLiteral("a/b c/d"));
    // The helpers return 0 on success and an errno value otherwise, as the later ENOTDIR, ENOENT
    // and EISDIR checks show. One part of the path holds a blank.
    EXPECT_EQ(Lib_ForceDirectories(deep), 0);
    EXPECT_TRUE(QFileInfo(deep).isDir());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(tmp.filePath(QStringLiteral("a"))).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // A trailing slash on a folder that already exists still gives 0.
    EXPECT_EQ(Lib_ForceDirectories(deep + QLatin1Char('/')), 0); // already there

    const QString file = deep + QStringLiteral("/f.txt");
    testsupport::WriteText(file, QStringLiteral("old content"));
    // An existing file is cut to zero bytes rather than refused.
    EXPECT_EQ(Lib_CreateFile(file), 0);
    EXPECT_EQ(QFileInfo(file).size(), 0);
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ::umask(saved);

    // A regular file on the path, whether as a parent or as the last part, gives ENOTDIR.
    // Lib_CreateFile creates no missing parent (ENOENT) and refuses a folder (EISDIR).
    EXPECT_EQ(Lib_ForceDirectories(file + QStringLiteral("/sub")), ENOTDIR); // a file in the way
    EXPECT_EQ(Lib_ForceDirectories(file), ENOTDIR);
    EXPECT_EQ(Lib_CreateFile(tmp.filePath(QStringLiteral("missing/f"))), ENOENT);
    EXPECT_EQ(Lib_CreateFile(deep), EISDIR);
}

TEST(FileUtilitiesTest, FileTimeIsLocalAtTwoSecondResolution) {
    QTemporaryDir tmp;
    const QString file = tmp.filePath(QStringLiteral("f"));
    testsupport::WriteText(file, QStringLiteral("x"));
    const QDateTime written = QDateTime(QDate(2024, 3, 5), QTime(10, 20, 31, 700), Qt::UTC);
    const QDateTime read = QDateTime(QDate(2024, 3, 6), QTime(8, 0, 44), Qt::UTC);
    // utimes takes the access time first and the modification time second, so "read" becomes the
    // access time and "written", with its 700 ms, the modification time.
    const timeval times[2] = {{static_cast<time_t>(read.toSecsSinceEpoch()), 0},
                              {static_cast<time_t>(written.toSecsSinceEpoch()), 700000}};
    ASSERT_EQ(::utimes(QFile::encodeName(file).constData(), times), 0);

    // Kind 1 is the modification time and kind 2 the access time, both compared in local time.
    // Here 10:20:31.700 minus 1.7 s is 10:20:30, an even second. The access time 08:00:44 is
    // already even and stays unchanged.
    EXPECT_DOUBLE_EQ(Lib_GetFileTime(file, 1),
                     DateTime::FromQDateTime(written.addMSecs(-1700).toLocalTime()));
    EXPECT_DOUBLE_EQ(Lib_GetFileTime(file, 2), DateTime::FromQDateTime(read.toLocalTime()));
    // Kind 0 cannot be set by utimes, so it is only checked to lie within a minute of now. A
    // missing file gives 0.
    const double created = Lib_GetFileTime(file, 0);
    EXPECT_NEAR(created, DateTime::Now(), 60 * DateTime::kSecond); // made just now
    EXPECT_EQ(Lib_GetFileTime(tmp.filePath(QStringLiteral("missing")), 1), 0);
}

// Every program we build carries the record, filled from the project version.
TEST(FileUtilitiesTest, OurProgramsCarryTheVersionRecord) {
    for (const char* program :
         {"nubiscoped", "nubiscope", "nubitool", "nubiscopectl", "nubisim", "rastertonubi"}) {
        SCOPED_TRACE(program);
        const QString path = testsupport::BinPath(QString::fromUtf8(program));
        // Every listed program must be present and carry the record; only the tray program may be
        // absent from the build.
        if (!QFileInfo::exists(path) && QByteArray(program) == "nubiscope")
            continue; // built without the tray program
        TVersionInfo info;
        // The third argument names a string key whose value lands in UserDefineValue, here the
        // FileDescription text.
        ASSERT_TRUE(Lib_GetFileVersionInfomation(path, info, QStringLiteral("FileDescription")));
        EXPECT_EQ(info.ProductVersion, QStringLiteral(NUBISCOPE_VERSION));
        EXPECT_EQ(info.FileVersion, QStringLiteral(NUBISCOPE_VERSION));
        EXPECT_EQ(info.ProductName, QStringLiteral("Nubiscope"));
        EXPECT_EQ(info.OriginalFileName, QString::fromUtf8(program));
        EXPECT_EQ(info.InternalName, QString::fromUtf8(program));
        EXPECT_FALSE(info.CommpanyName.isEmpty());
        EXPECT_FALSE(info.LegalCopyright.isEmpty());
        EXPECT_TRUE(info.LegalTrademarks.isEmpty()); // not in the record
        EXPECT_TRUE(info.FileDescription.startsWith(QStringLiteral("Nubiscope ")));
        EXPECT_EQ(info.UserDefineValue, info.FileDescription);
        const QStringList parts = QStringLiteral(NUBISCOPE_VERSION).split(QLatin1Char('.'));
        ASSERT_EQ(parts.size(), 4);
        EXPECT_EQ(info.VsFixedFileInfo.dwSignature, 0xFEEF04BDu);
        EXPECT_EQ(info.VsFixedFileInfo.dwFileVersionMS, (parts[0].toUInt() << 16) | parts[1].toUInt());
        EXPECT_EQ(info.VsFixedFileInfo.dwFileVersionLS, (parts[2].toUInt() << 16) | parts[3].toUInt());
        EXPECT_EQ(info.VsFixedFileInfo.dwProductVersionMS, info.VsFixedFileInfo.dwFileVersionMS);
        EXPECT_EQ(info.VsFixedFileInfo.dwFileType, 1u);
    }
    // A key absent from the record still succeeds but leaves UserDefineValue empty.
    TVersionInfo info;
    ASSERT_TRUE(Lib_GetFileVersionInfomation(testsupport::BinPath(QStringLiteral("nubitool")), info,
                                             QStringLiteral("NoSuchKey")));
    EXPECT_TRUE(info.UserDefineValue.isEmpty());
}

// A damaged, cut or foreign file gives false and an empty record, never a crash.
TEST(FileUtilitiesTest, VersionRecordRefusesDamagedFiles) {
    QFile program(testsupport::BinPath(QStringLiteral("nubiscopectl")));
    ASSERT_TRUE(program.open(QIODevice::ReadOnly));
    // The whole built program is read once; each case below is a damaged copy of these bytes.
    const QByteArray good = program.readAll();
    // The note: owner size 10, type 1, owner "Nubiscope" (the same text may stand elsewhere too).
    qsizetype note = -1;
    // Visits each occurrence of the owner text and keeps the first one that has the size word 12
    // bytes before it and the type word 4 bytes before it. Requiring at >= 12 keeps both mid()
    // reads inside the buffer. Searching again from at + 1 skips no hit.
    for (qsizetype at = good.indexOf(QByteArray("Nubiscope\0\0\0", 12)); at >= 12 && note < 0;
         at = good.indexOf(QByteArray("Nubiscope\0\0\0", 12), at + 1))
        if (good.mid(at - 12, 4) == QByteArray("\x0a\0\0\0", 4) &&
            good.mid(at - 4, 4) == QByteArray("\x01\0\0\0", 4))
            note = at;
    ASSERT_GT(note, 12);
    // The owner is 10 bytes with its end NUL, padded to 12 because note fields are four-byte
    // aligned.
    const qsizetype fixed = note + 12; // the fixed block follows the owner name

    // Overwrites with.size() bytes at the given offset of a copy. The length stays the same and
    // only the named field changes.
    auto damaged = [&](qsizetype at, QByteArray with) {
        QByteArray b = good;
        b.replace(at, with.size(), with);
        return b;
    };
    // The cases cover an empty file, foreign files, cuts at growing depths, and single fields
    // damaged in place. The note case overwrites the word 8 bytes before the owner, which lies
    // between the size and type words.
    const std::pair<const char*, QByteArray> cases[] = {
        {"empty", QByteArray()},
        {"not ELF", QByteArray("#!/bin/sh\necho hello\n")},
        {"garbage", QByteArray(4096, '\xA5')},
        {"ELF ident only", good.left(16)},
        {"cut inside the header", good.left(40)},
        {"cut inside the record", good.left(fixed + 20)},
        {"cut before the section table", good.left(good.size() - 64)},
        {"unknown ELF class", damaged(4, QByteArray(1, '\x07'))},
        {"section table past the end", damaged(0x28, QByteArray("\xF0\xFF\xFF\xFF\xFF\x00\x00\x00", 8))},
        {"note size past its section", damaged(note - 8, QByteArray("\xFF\xFF\xFF\x00", 4))},
        {"wrong signature", damaged(fixed, QByteArray("\0\0\0\0", 4))},
        {"strings without an end",
         [&] {
             QByteArray b = good;
             // Skips the 13 four-byte words of the fixed block to reach the string part.
             const qsizetype start = fixed + 13 * 4;
             // Every byte from there to three past the first double NUL after "Comments" becomes
             // 'z', so no terminator is left where the reader looks for one.
             const qsizetype end = b.indexOf(QByteArray("\0\0", 2), b.indexOf("Comments", start));
             for (qsizetype i = start; i <= end + 3; ++i)
                 b[i] = 'z';
             return b;
         }()},
    };
    QTemporaryDir tmp;
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const QString file = tmp.filePath(QStringLiteral("p"));
        WriteBytes(file, bytes);
        TVersionInfo info;
        // The stale value proves that a failing call clears the record instead of keeping old
        // fields.
        info.ProductName = QStringLiteral("stale");
        EXPECT_FALSE(Lib_GetFileVersionInfomation(file, info, QStringLiteral("Comments")));
        EXPECT_TRUE(info.ProductName.isEmpty());
        EXPECT_EQ(info.VsFixedFileInfo.dwSignature, 0u);
    }
    TVersionInfo info;
    EXPECT_FALSE(Lib_GetFileVersionInfomation(tmp.filePath(QStringLiteral("missing")), info));
    // A missing path and a folder also fail; the system program is a real ELF file without this
    // note.
    EXPECT_FALSE(Lib_GetFileVersionInfomation(tmp.path(), info)); // a folder
    // A real ELF file without our record: a system program.
    EXPECT_FALSE(Lib_GetFileVersionInfomation(QStringLiteral("/bin/true"), info));
}

} // namespace
