/*
 * Tests that text coming from outside the program cannot break or garble settings. They check that
 * ProfileIni writes keep values, section names and key names on one line; that files in an ANSI
 * code page are read and rewritten through AnsiCodec using the code page named in the program
 * settings file; that OutsideText trims, strips and caps foreign text and accepts only strict
 * dotted IPv4 addresses; and that IntOf refuses numbers outside int.
 */
#include <climits>

#include <QFile>

#include <gtest/gtest.h>

#include "base/AnsiCodec.h"
#include "base/Config.h"
#include "base/Lib_Json.h"
#include "base/OutsideText.h"
#include "base/ProfileIni.h"
#include "support/TestSupport.h"

using testsupport::ReadText;
using testsupport::TempFolders;
using testsupport::WriteText;

namespace {

// Returns an empty array when the file cannot be opened, so a missing file simply fails the
// content checks.
QByteArray ReadBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// An ASSERT inside a void helper returns only from this helper, and the test goes on.
void WriteBytes(const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

} // namespace

// A value from outside (a discovery answer, a service reply) must never add lines of its own.
TEST(OutsideInput, WrittenTextsStayOnTheirLine) {
    TempFolders folders;
    const QString file = Paths::DataIni();
    WriteText(file, QStringLiteral("[CloudPrinter01]\r\nSN=AAAAAA\r\n"));
    // Each value tries to slip in a key or a section header by way of a line break or a NUL.
    const std::pair<const char*, QString> cases[] = {
        {"CR LF", QStringLiteral("10.0.0.9\r\nTeamWorkSN=EVIL")},
        {"LF only", QStringLiteral("10.0.0.9\nTeamWorkSN=EVIL")},
        {"CR only", QStringLiteral("10.0.0.9\rTeamWorkSN=EVIL")},
        {"NUL", QStringLiteral("10.0.0.9") + QChar(0) + QStringLiteral("\nTeamWorkSN=EVIL")},
        {"new section", QStringLiteral("x\r\n[Setting]\r\nSpooler=embedded")},
    };
    // All rows write to the same file and the same key, so each write replaces the IP line instead
    // of adding one.
    for (const auto& [name, value] : cases) {
        ASSERT_EQ(
            ProfileIni::WriteString(file, QStringLiteral("CloudPrinter01"), QStringLiteral("IP"), value), 0);
        const IniDocument doc = ProfileIni::Load(file);
        EXPECT_FALSE(doc.HasKey(QStringLiteral("CloudPrinter01"), QStringLiteral("TeamWorkSN"))) << name;
        EXPECT_FALSE(doc.HasSection(QStringLiteral("Setting"))) << name;
        // IP exists exactly once and comes after SN.
        EXPECT_EQ(doc.Keys(QStringLiteral("CloudPrinter01")),
                  (QStringList{QStringLiteral("SN"), QStringLiteral("IP")}))
            << name;
        // The NUL character must not reach the file's bytes.
        EXPECT_FALSE(ReadBytes(file).contains('\0')) << name;
    }
    // The same holds for section and key names.
    ASSERT_EQ(ProfileIni::WriteString(file, QStringLiteral("A]\r\n[B"), QStringLiteral("k\r\nX"),
                                      QStringLiteral("v")),
              0);
    EXPECT_FALSE(ProfileIni::Load(file).HasSection(QStringLiteral("B")));
    EXPECT_FALSE(ProfileIni::Load(file).HasKey(QStringLiteral("CloudPrinter01"), QStringLiteral("X")));
}

// An old settings file in the ANSI code page keeps its characters through a read and a write.
TEST(OutsideInput, AnsiSettingsFileIsReadThroughTheCodec) {
    TempFolders folders;
    // AnsiCodePage in the program settings file names the codec that is used to read the data
    // file.
    WriteText(Paths::ProgramIni(), QStringLiteral("[Setting]\r\nAnsiCodePage=GBK\r\n"));
    const QString name = QStringLiteral("前台打印机");
    // The assertion on non-empty bytes stops the test early when no GBK codec is available.
    const QByteArray gbk = AnsiCodec::FromUnicode(name, "GBK");
    ASSERT_FALSE(gbk.isEmpty());
    const QString file = Paths::DataIni();
    // Raw bytes are written, so the file really holds the GBK encoding and not UTF-8.
    WriteBytes(file, "[CloudPrinter01]\r\nCloudPrinterName=" + gbk + "\r\nSN=AAAAAA\r\n");

    EXPECT_EQ(
        ProfileIni::ReadString(file, QStringLiteral("CloudPrinter01"), QStringLiteral("CloudPrinterName")),
        name);
    // Writing another key rewrites the file, and the name must come through that rewrite intact.
    ASSERT_EQ(ProfileIni::WriteString(file, QStringLiteral("CloudPrinter01"), QStringLiteral("IP"),
                                      QStringLiteral("10.0.0.9")),
              0);
    const QString after = ReadText(file);
    // The text read back after the write holds no U+FFFD replacement character.
    EXPECT_FALSE(after.contains(QChar::ReplacementCharacter));
    EXPECT_EQ(
        ProfileIni::ReadString(file, QStringLiteral("CloudPrinter01"), QStringLiteral("CloudPrinterName")),
        name);

    // The program's own settings file in the ANSI code page names its codec itself.
    WriteBytes(Paths::ProgramIni(), "[Setting]\r\nAnsiCodePage=GBK\r\nCaption=" + gbk + "\r\n");
    EXPECT_EQ(
        ProfileIni::ReadString(Paths::ProgramIni(), QStringLiteral("Setting"), QStringLiteral("Caption")),
        name);
}

TEST(OutsideInput, TextsAndAddressesFromOutside) {
    // Outer blanks are trimmed, CR and LF are dropped, the tab becomes a blank, and NUL and DEL
    // are removed, so " Model\r\nX=1\t2" plus NUL and DEL gives "ModelX=1 2".
    EXPECT_EQ(OutsideText::Clean(QStringLiteral(" Model\r\nX=1\t2") + QChar(0) + QStringLiteral("\x7f ")),
              QStringLiteral("ModelX=1 2"));
    // Text is cut to 128 characters.
    EXPECT_EQ(OutsideText::Clean(QString(500, QLatin1Char('a'))).size(), 128);
    // Non-ASCII letters are kept.
    EXPECT_EQ(OutsideText::Clean(QStringLiteral("标签机 58mm")), QStringLiteral("标签机 58mm"));

    // Only exactly four decimal parts of at most three digits and no more than 255 each pass: no
    // signs, no blanks, no hex, no empty parts, and no IPv6 or host names.
    const std::pair<const char*, bool> addresses[] = {
        {"192.168.1.20", true},    {"0.0.0.0", true},   {"255.255.255.255", true},
        {"256.1.1.1", false},      {"1.2.3", false},    {"1.2.3.4.5", false},
        {"1.2.3.4\r\nX=1", false}, {" 1.2.3.4", false}, {"1.2.3.-4", false},
        {"printer.local", false},  {"::1", false},      {"", false},
        {"0x7f.0.0.1", false},     {"1..2.3", false},   {"1234.1.1.1", false},
    };
    for (const auto& [text, ok] : addresses)
        EXPECT_EQ(OutsideText::IsDottedIPv4(QString::fromLatin1(text)), ok) << text;
}

// Numbers of a reply beyond int are unconvertible, never wrapped.
TEST(OutsideInput, JsonNumbersOutsideIntGiveTheDefault) {
    // The value u is the largest 64-bit unsigned integer, and neg is the smallest 64-bit signed
    // one.
    const nlohmann::json doc = nlohmann::json::parse(
        R"({"big":4294967297,"neg":-9223372036854775808,"huge":1e300,"nan":"x","ok":-7,"f":12.9,"u":18446744073709551615,"max":2147483647})");
    EXPECT_EQ(LibJson::IntOf(doc, "big", -1), -1);
    EXPECT_EQ(LibJson::IntOf(doc, "neg", -1), -1);
    EXPECT_EQ(LibJson::IntOf(doc, "huge", -1), -1);
    // An unsigned value that is too large also gives the default instead of wrapping around.
    EXPECT_EQ(LibJson::IntOf(doc, "u", -1), -1);
    // A string value gives the default.
    EXPECT_EQ(LibJson::IntOf(doc, "nan", -1), -1);
    EXPECT_EQ(LibJson::IntOf(doc, "ok", 0), -7);
    // 12.9 is cut to 12.
    EXPECT_EQ(LibJson::IntOf(doc, "f", 0), 12);
    EXPECT_EQ(LibJson::IntOf(doc, "max", 0), INT_MAX);
}
