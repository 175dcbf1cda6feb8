#include "base/AnsiCodec.h"

#include <gtest/gtest.h>

#include "base/Config.h"
#include "support/TestSupport.h"

namespace {

TEST(AnsiCodec, ConvertsWithTheConfiguredCodec) {
    testsupport::TempFolders folders;
    SaveSetting(Keys::AnsiCodePage, QStringLiteral("GBK"));
    EXPECT_EQ(AnsiCodec::CodecName(), QByteArray("GBK"));
    const QString text = QStringLiteral("云打印 A1");
    const QByteArray gbk = AnsiCodec::FromUnicode(text);
    EXPECT_EQ(gbk, QByteArray("\xd4\xc6\xb4\xf2\xd3\xa1 A1"));
    EXPECT_EQ(AnsiCodec::ToUnicode(gbk), text);
}

TEST(AnsiCodec, ReplacesWhatTheCodecCannotHold) {
    // Unrepresentable characters become "?", one per character, and the rest survives.
    EXPECT_EQ(AnsiCodec::FromUnicode(QStringLiteral("a云b😀c"), "ISO-8859-1"), QByteArray("a?b?c"));
    // Undecodable bytes become U+FFFD.
    EXPECT_EQ(AnsiCodec::ToUnicode(QByteArray("a\xff"
                                              "b"),
                                   "UTF-8"),
              QStringLiteral("a\uFFFDb"));
    // An unknown codec name keeps the text as UTF-8 rather than losing it.
    EXPECT_EQ(AnsiCodec::FromUnicode(QStringLiteral("云"), "NO-SUCH-CODEC"), QStringLiteral("云").toUtf8());
}

} // namespace
