/*
 * Tests for ProfileIni and IniDocument. Reading must follow Windows profile rules: names match
 * without regard to case, values are trimmed and lose enclosing quotes, the first match wins, and
 * comments are not keys. Writing replaces or inserts lines in place and keeps everything else,
 * creates a missing file, and leaves the old file when the write fails. Lookups must stay right
 * after edits that move lines.
 */
#include "base/ProfileIni.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/TestSupport.h"

using testsupport::ReadText;
using testsupport::WriteText;

namespace {

// The sample holds a comment line, keys that differ only in case, a second section whose name
// differs only in case, an empty section and UTF-8 names.
const QString kSample = QStringLiteral("\xEF\xBB\xBF; comment=not a key\r\n"
                                       "[Setting]\r\n"
                                       "  MaxCloudPrinter = 25  \r\n"
                                       "Name=\"quoted value\"\r\n"
                                       "dup=first\r\n"
                                       "DUP=second\r\n"
                                       "\r\n"
                                       "[setting]\r\n"
                                       "Other=in second section of same name\r\n"
                                       "[Empty]\r\n"
                                       "[中文节]\r\n"
                                       "键=值\r\n");

// An expected value of "<default>" means the lookup must fall back to the default it was given.
struct ReadCase {
    const char* name;
    const char* section;
    const char* key;
    const char* expected;
};

} // namespace

TEST(ProfileIni, ReadsWithWindowsSemantics) {
    // The document is built from text alone, with no file behind it.
    const IniDocument doc(kSample);
    // Other sits in the second [setting]; lookups search only the first section with that name, so
    // it reads as the default.
    const ReadCase cases[] = {
        {"trimmed value", "Setting", "MaxCloudPrinter", "25"},
        {"case-insensitive section and key", "SETTING", "maxcloudprinter", "25"},
        {"enclosing quotes dropped", "Setting", "Name", "quoted value"},
        {"first key wins", "Setting", "dup", "first"},
        {"first section wins", "setting", "Other", "<default>"},
        {"missing key gives default", "Setting", "Nope", "<default>"},
        {"missing section gives default", "Nope", "MaxCloudPrinter", "<default>"},
        {"comment is no key", "Setting", "; comment", "<default>"},
        {"UTF-8 names and values", "中文节", "键", "值"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            doc.Value(QString::fromUtf8(c.section), QString::fromUtf8(c.key), QStringLiteral("<default>")),
            QString::fromUtf8(c.expected))
            << c.name;
    // A section with no keys still counts as present, and the name matches without regard to case.
    EXPECT_TRUE(doc.HasSection(QStringLiteral("empty")));
    // Keys come back spelled as in the file and in line order, dup and DUP included, and only from
    // the first [Setting].
    EXPECT_EQ(doc.Keys(QStringLiteral("Setting")),
              (QStringList{QStringLiteral("MaxCloudPrinter"), QStringLiteral("Name"), QStringLiteral("dup"),
                           QStringLiteral("DUP")}));
    // Repeated names all come back, in line order, with their values read like Value reads them.
    const auto pairs = doc.Pairs(QStringLiteral("SETTING"));
    ASSERT_EQ(pairs.size(), 4);
    EXPECT_EQ(pairs[1], std::make_pair(QStringLiteral("Name"), QStringLiteral("quoted value")));
    EXPECT_EQ(pairs[2], std::make_pair(QStringLiteral("dup"), QStringLiteral("first")));
    EXPECT_EQ(pairs[3], std::make_pair(QStringLiteral("DUP"), QStringLiteral("second")));
    // An absent section gives an empty list.
    EXPECT_TRUE(doc.Pairs(QStringLiteral("Nope")).isEmpty());
}

TEST(ProfileIni, WriteKeepsOtherLinesAndCreatesWhatIsMissing) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("a.ini"));
    // The blank line after [A] tests where new keys are inserted.
    WriteText(file, QStringLiteral("; keep me\r\n[A]\r\nx=1\r\n\r\n[B]\r\ny=2\r\n"));

    // The key a/X matches x=1 without regard to case; the line is replaced and now carries the
    // spelling given in the call.
    EXPECT_EQ(ProfileIni::WriteString(file, QStringLiteral("a"), QStringLiteral("X"), QStringLiteral("10")),
              0);
    EXPECT_EQ(ProfileIni::WriteString(file, QStringLiteral("A"), QStringLiteral("z"), QStringLiteral("3")),
              0);
    // Section C does not exist, so it is appended at the end of the file with its key.
    EXPECT_EQ(ProfileIni::WriteString(file, QStringLiteral("C"), QStringLiteral("w"), QStringLiteral("4")),
              0);

    // Existing key replaced in place, new key at the end of its section before the blank line,
    // new section appended; the comment survives.
    EXPECT_EQ(ReadText(file),
              QStringLiteral("; keep me\r\n[A]\r\nX=10\r\nz=3\r\n\r\n[B]\r\ny=2\r\n[C]\r\nw=4\r\n"));

    // DeleteKey leaves the header [B] in place. DeleteSection removes [A], its keys and the blank
    // line that followed them.
    EXPECT_EQ(ProfileIni::DeleteKey(file, QStringLiteral("b"), QStringLiteral("Y")), 0);
    EXPECT_EQ(ProfileIni::DeleteSection(file, QStringLiteral("a")), 0);
    EXPECT_EQ(ReadText(file), QStringLiteral("; keep me\r\n[B]\r\n[C]\r\nw=4\r\n"));
}

TEST(ProfileIni, WriteCreatesFileAndMissingFileReadsDefaults) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("new.ini"));
    // The file does not exist yet, so the read gives the default.
    EXPECT_EQ(ProfileIni::ReadString(file, QStringLiteral("S"), QStringLiteral("k"), QStringLiteral("d")),
              QStringLiteral("d"));
    // The write creates the file, and the read that follows finds the value under names in another
    // case.
    EXPECT_EQ(ProfileIni::WriteString(file, QStringLiteral("S"), QStringLiteral("k"), QStringLiteral("v")),
              0);
    EXPECT_EQ(ProfileIni::ReadString(file, QStringLiteral("s"), QStringLiteral("K")), QStringLiteral("v"));
}

TEST(ProfileIni, FailedWriteReportsErrorAndLeavesFile) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root ignores folder permissions";
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("ro.ini"));
    WriteText(file, QStringLiteral("[A]\r\nx=1\r\n"));
    ::chmod(QFile::encodeName(dir.path()).constData(), 0500);
    // The folder is set to 0500 while the file itself stays writable. The write still fails with a
    // non-zero result, which shows that it needs to create an entry in the folder.
    EXPECT_NE(ProfileIni::WriteString(file, QStringLiteral("A"), QStringLiteral("x"), QStringLiteral("2")),
              0);
    ::chmod(QFile::encodeName(dir.path()).constData(), 0700);
    // Once the folder is writable again, the file still holds its old text.
    EXPECT_EQ(ReadText(file), QStringLiteral("[A]\r\nx=1\r\n"));

    // A file that cannot be read is not replaced by one holding only the new key.
    ::chmod(QFile::encodeName(file).constData(), 0200);
    // At mode 0200 the file cannot be read; the write fails instead of leaving a file that holds
    // only [B] y=2.
    EXPECT_NE(ProfileIni::WriteString(file, QStringLiteral("B"), QStringLiteral("y"), QStringLiteral("2")),
              0);
    ::chmod(QFile::encodeName(file).constData(), 0600);
    // The content check waits until read permission is back.
    EXPECT_EQ(ReadText(file), QStringLiteral("[A]\r\nx=1\r\n"));
}

// Lookups go through a section index; every edit that moves lines must leave it right.
TEST(ProfileIni, LookupsStayRightWhileEditsMoveSections) {
    // This text has b and B as same-named sections, so B is shadowed, plus a blank line after A.
    IniDocument doc(QStringLiteral("[A]\nk=1\n\n[b]\nk=2\n[B]\nk=shadowed\n[C]\nk=3\n"));
    ASSERT_EQ(doc.Value(QStringLiteral("c"), QStringLiteral("k")), QStringLiteral("3")); // index built

    // Inserting a line into A shifts every later section down by one line, so the index must be
    // updated.
    doc.SetValue(QStringLiteral("a"), QStringLiteral("new"), QStringLiteral("x")); // inserts a line
    // B resolves to the first of b and B, so the new key goes into [b], as the read through b
    // below confirms.
    doc.SetValue(QStringLiteral("B"), QStringLiteral("new"), QStringLiteral("y"));
    doc.RemoveKey(QStringLiteral("A"), QStringLiteral("k"));                     // removes one
    doc.SetValue(QStringLiteral("D"), QStringLiteral("k"), QStringLiteral("4")); // appends a section
    // The written line is later found as section E, so the index must treat it the same way a
    // re-read of the text would.
    doc.SetValue(QStringLiteral("C"), QStringLiteral("[E]"),
                 QStringLiteral("")); // a key that reads as a header

    EXPECT_EQ(doc.Value(QStringLiteral("A"), QStringLiteral("new")), QStringLiteral("x"));
    EXPECT_EQ(doc.Value(QStringLiteral("B"), QStringLiteral("k")), QStringLiteral("2")); // first of b/B
    EXPECT_EQ(doc.Value(QStringLiteral("b"), QStringLiteral("new")), QStringLiteral("y"));
    EXPECT_EQ(doc.Value(QStringLiteral("C"), QStringLiteral("k")), QStringLiteral("3"));
    EXPECT_EQ(doc.Value(QStringLiteral("d"), QStringLiteral("k")), QStringLiteral("4"));
    EXPECT_TRUE(doc.HasSection(QStringLiteral("E")));

    // Only the first matching section [b] is removed, which exposes [B] and its shadowed value,
    // while D is still found after the lines moved.
    doc.RemoveSection(QStringLiteral("b"));
    EXPECT_EQ(doc.Value(QStringLiteral("B"), QStringLiteral("k")), QStringLiteral("shadowed"));
    EXPECT_EQ(doc.Value(QStringLiteral("d"), QStringLiteral("k")), QStringLiteral("4"));

    // The document reads back from its own text the same way.
    const IniDocument again(doc.ToText());
    for (const QString& s : doc.Sections())
        for (const QString& k : doc.Keys(s))
            EXPECT_EQ(again.Value(s, k), doc.Value(s, k)) << qPrintable(s + QLatin1Char('/') + k);
}
