/*
 * Tests Lib_UnZipFile, which unpacks a Zip file into a folder and must refuse any entry, link or
 * chain of links that would put a file outside that folder. It also covers the helpers that copy,
 * search and delete folder trees. Packages come from WriteZip, which keeps names and link targets
 * exactly as given. Every failure must also fill the error text.
 */
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "drivers/DriverTestSupport.h"
#include "drivers/Lib_File.h"
#include "support/TestSupport.h"

using drivertest::WriteZip;
using drivertest::ZipEntry;

namespace {

// A folder entry, a nested file, a relative link that stays inside, and a name starting with "./"
// all unpack. Reading the link gives its target's content.
TEST(LibFileTest, UnpacksNestedFilesAndLinksThatStayInside) {
    QTemporaryDir tmp;
    const QString zip = tmp.filePath(QStringLiteral("pkg.zip"));
    ASSERT_TRUE(WriteZip(zip, {{"m/", {}, {}, true},
                               {"m/sub/a.gpd", "*GPDFileVersion: \"1.0\"\n"},
                               {"m/link.gpd", {}, "sub/a.gpd"},
                               {"./m/b.txt", "b"}}));
    const QString dest = tmp.filePath(QStringLiteral("out"));
    QString error;
    ASSERT_TRUE(Lib_UnZipFile(zip, dest, &error)) << error.toStdString();
    EXPECT_EQ(testsupport::ReadText(dest + QStringLiteral("/m/sub/a.gpd")),
              QStringLiteral("*GPDFileVersion: \"1.0\"\n"));
    EXPECT_EQ(testsupport::ReadText(dest + QStringLiteral("/m/link.gpd")),
              QStringLiteral("*GPDFileVersion: \"1.0\"\n"));
    EXPECT_EQ(testsupport::ReadText(dest + QStringLiteral("/m/b.txt")), QStringLiteral("b"));
}

// Each case is one way out: parent steps, parent steps after a real part, an absolute name, a link
// to an absolute path, a link climbing above the folder, and a file written through a link that
// points up. Each must fail with error text, leave nothing outside and leave no evil link.
TEST(LibFileTest, RefusesEntriesThatLeaveTheFolder) {
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
        const char* outside; // a file that must not appear (relative to the temporary folder)
    } cases[] = {
        {"dot-dot", {{"../escaped.txt", "x"}}, "escaped.txt"},
        {"dot-dot inside the path", {{"a/../../escaped.txt", "x"}}, "escaped.txt"},
        {"absolute", {{"/tmp/nubi-escaped-abs.txt", "x"}}, nullptr},
        {"link to an absolute path", {{"evil", {}, "/etc"}}, nullptr},
        {"link that climbs out", {{"d/evil", {}, "../../"}}, nullptr},
        {"file written through an escaping link",
         {{"evil", {}, ".."}, {"evil/escaped.txt", "x"}},
         "escaped.txt"},
    };
    for (const Case& c : cases) {
        QTemporaryDir tmp;
        const QString zip = tmp.filePath(QStringLiteral("pkg.zip"));
        ASSERT_TRUE(WriteZip(zip, c.entries)) << c.name;
        QString error;
        EXPECT_FALSE(Lib_UnZipFile(zip, tmp.filePath(QStringLiteral("out")), &error)) << c.name;
        EXPECT_FALSE(error.isEmpty()) << c.name;
        if (c.outside) {
            EXPECT_FALSE(QFileInfo::exists(tmp.filePath(QString::fromLatin1(c.outside)))) << c.name;
        }
        EXPECT_FALSE(QFileInfo::exists(tmp.filePath(QStringLiteral("out/evil")))) << c.name;
    }
    // The absolute case is checked at its own path, after the loop.
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/nubi-escaped-abs.txt")));
}

TEST(LibFileTest, RefusesAChainOfLinksThatLeadsOut) {
    QTemporaryDir tmp;
    const QString zip = tmp.filePath(QStringLiteral("pkg.zip"));
    std::vector<ZipEntry> entries = drivertest::LinkChainOut();
    entries.push_back({"p/ok", {}, "a/b/c/d/up/p/a"}); // through a link, but inside
    ASSERT_TRUE(WriteZip(zip, entries));
    const QString out = tmp.filePath(QStringLiteral("out"));
    QString error;
    // The chain makes the unpack fail with the unsafe-link message, and none of the chain's links
    // or the test page remains a link. p/ok passes through up, which resolves to the top of out,
    // and lands on p/a, so it stays and resolves to a folder.
    EXPECT_FALSE(Lib_UnZipFile(zip, out, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("压缩包中的链接不安全："))) << error.toStdString();
    for (const char* gone : {"p/TestPage/testpage.txt", "p/a/b/c/d/l1", "p/a/b/c/d/l2"})
        EXPECT_FALSE(QFileInfo(out + QLatin1Char('/') + QLatin1String(gone)).isSymLink()) << gone;
    EXPECT_TRUE(QFileInfo(out + QStringLiteral("/p/ok")).isDir());
}

TEST(LibFileTest, MissingOrBrokenArchiveFails) {
    QTemporaryDir tmp;
    QString error;
    // A missing file fails, and so does a file that is not an archive, which must also fill the
    // error text.
    EXPECT_FALSE(
        Lib_UnZipFile(tmp.filePath(QStringLiteral("none.zip")), tmp.filePath(QStringLiteral("out")), &error));
    testsupport::WriteText(tmp.filePath(QStringLiteral("bad.zip")), QStringLiteral("not a zip"));
    error.clear();
    EXPECT_FALSE(
        Lib_UnZipFile(tmp.filePath(QStringLiteral("bad.zip")), tmp.filePath(QStringLiteral("out")), &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST(LibFileTest, CopyDirCopiesSubfoldersAndOverwrites) {
    QTemporaryDir tmp;
    testsupport::WriteText(tmp.filePath(QStringLiteral("from/a/b/c.txt")), QStringLiteral("new"));
    testsupport::WriteText(tmp.filePath(QStringLiteral("from/top.txt")), QStringLiteral("top"));
    testsupport::WriteText(tmp.filePath(QStringLiteral("to/a/b/c.txt")), QStringLiteral("old"));
    // Nested folders are created and an existing file is overwritten. The search for "*.TXT"
    // matches .txt names in subfolders too, so it finds both files. The delete removes the whole
    // tree.
    ASSERT_TRUE(Lib_CopyDir(tmp.filePath(QStringLiteral("from")), tmp.filePath(QStringLiteral("to"))));
    EXPECT_EQ(testsupport::ReadText(tmp.filePath(QStringLiteral("to/a/b/c.txt"))), QStringLiteral("new"));
    EXPECT_EQ(testsupport::ReadText(tmp.filePath(QStringLiteral("to/top.txt"))), QStringLiteral("top"));
    EXPECT_EQ(Lib_FindFiles(tmp.filePath(QStringLiteral("to")), QStringLiteral("*.TXT")).size(), 2);
    EXPECT_TRUE(Lib_DeleteDir(tmp.filePath(QStringLiteral("to"))));
}

} // namespace
