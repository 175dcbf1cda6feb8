/*
 * Tests for the JSON helpers. They cover formatJson's line layout, reading the
 * return_code/return_msg/return_data reply envelope and its error classes, bounded integer reads
 * with IntOf, and MaskSecrets hiding token and password values before text is shown.
 */
#include <gtest/gtest.h>

#include "base/Lib_Json.h"

namespace {

// One indentation level is two blanks; formatJson repeats this unit once per nesting depth.
const QString kUnit = QStringLiteral("  ");

TEST(FormatJson, LaysOutMembersOnePerLine) {
    // Members of an object get the level's indentation, but plain array elements such as 1 and 2
    // land on lines of their own with no indentation at all; only the closing bracket is indented.
    EXPECT_EQ(formatJson(kUnit, QStringLiteral(R"({"a":1,"b":[1,2]})")),
              QStringLiteral("{\r\n  \"a\": 1,\r\n  \"b\": [\r\n1,\r\n2\r\n  ]\r\n}"));
    // Nested objects indent by level; an object inside an array starts on its own indentation.
    EXPECT_EQ(formatJson(kUnit, QStringLiteral(R"({"d":[{"x":"1"}]})")),
              QStringLiteral("{\r\n  \"d\": [\r\n    {\r\n      \"x\": \"1\"\r\n    }\r\n  ]\r\n}"));
}

TEST(FormatJson, KeepsStringsAndTextBeforeTheObject) {
    // Blanks and escaped quotes inside strings stay; blanks outside go; the prefix is kept.
    EXPECT_EQ(formatJson(kUnit, QStringLiteral(R"(x y { "k" : "a b\"c" })")),
              QStringLiteral("x y {\r\n  \"k\": \"a b\\\"c\"\r\n}"));
}

TEST(FormatJson, RemovesLineBreaksAndTabsEverywhere) {
    EXPECT_EQ(formatJson(kUnit, QStringLiteral("no\r\nobject\there")), QStringLiteral("noobjecthere"));
    EXPECT_EQ(formatJson(kUnit, QStringLiteral("{\"s\":\"a\r\nb\tc\"}")),
              QStringLiteral("{\r\n  \"s\": \"abc\"\r\n}"));
    // An empty input gives an empty output.
    EXPECT_EQ(formatJson(kUnit, QString()), QString());
}

TEST(Envelope, ReadingRules) {
    // Empty text counts as no reply; any text that is not a JSON envelope, such as a plain
    // message, counts as a bad format.
    EXPECT_EQ(LibJson::EnvelopeProblem(QString()), LibJson::kNoReply);
    EXPECT_EQ(LibJson::EnvelopeProblem(QStringLiteral("服务器没有返回数据 9。")), LibJson::kBadFormat);
    EXPECT_EQ(LibJson::EnvelopeProblem(QStringLiteral(R"({"Return_Code":0})")),
              LibJson::kBadFormat); // case counts
    // An empty problem string means the envelope is usable.
    EXPECT_TRUE(LibJson::EnvelopeProblem(QStringLiteral(R"({"return_code":0})")).isEmpty());

    // return_code as number or text; missing members give -1 and empty.
    LibJson::TEnvelope e = LibJson::ReadEnvelope(
        QStringLiteral(R"({"return_code":"10205","return_msg":"m","return_data":{"a":[1]}})"));
    EXPECT_EQ(e.ReturnCode, 10205);
    EXPECT_EQ(e.ReturnMessage, QStringLiteral("m"));
    // An object under return_data comes back as compact JSON text, while a string under
    // return_data comes back as the bare string without quotes.
    EXPECT_EQ(e.Data, QStringLiteral(R"({"a":[1]})"));
    e = LibJson::ReadEnvelope(QStringLiteral(R"({"return_data":"text"})"));
    EXPECT_EQ(e.ReturnCode, -1);
    EXPECT_TRUE(e.ReturnMessage.isEmpty());
    EXPECT_EQ(e.Data, QStringLiteral("text"));
    // Truncated JSON throws instead of returning an envelope.
    EXPECT_THROW(LibJson::ReadEnvelope(QStringLiteral(R"({"return_code":)")), std::exception);
}

TEST(Envelope, NumbersThatDoNotFitAnIntGiveTheDefault) {
    const auto doc = LibJson::Parse(QStringLiteral(
        R"({"big":4294967297,"neg":-2147483649,"huge":1e300,"max":2147483647,"min":-2147483648,"f":-7.9})"));
    // Values beyond the int range, including 1e300, give the default -5; INT_MAX and INT_MIN pass
    // unchanged, and -7.9 is cut toward zero to -7.
    const struct {
        const char* key;
        int expected;
    } cases[] = {{"big", -5}, {"neg", -5}, {"huge", -5}, {"max", 2147483647}, {"min", -2147483647 - 1},
                 {"f", -7}};
    for (const auto& c : cases)
        EXPECT_EQ(LibJson::IntOf(doc, c.key, -5), c.expected) << c.key;
}

// The token value in the query string and the values of both password members are replaced with
// ***, while app_id, device_id and user are left as they were.
TEST(MaskSecrets, HidesTokensAndPasswords) {
    const QString masked = LibJson::MaskSecrets(QStringLiteral(
        R"(http://h/q?app_id=1&access_token=abc123&device_id=X {"password": "p\"w", "Password2":"x", "user":"u"})"));
    EXPECT_FALSE(masked.contains(QStringLiteral("abc123")));
    EXPECT_FALSE(masked.contains(QStringLiteral("p\\\"w")));
    EXPECT_TRUE(masked.contains(QStringLiteral("access_token=***&device_id=X")));
    EXPECT_TRUE(masked.contains(QStringLiteral(R"("Password2":"***")")));
    EXPECT_TRUE(masked.contains(QStringLiteral(R"("user":"u")")));
}

} // namespace
