/*
 * Checks TAppInfo: time-stamp text, how the app key is deciphered from stored settings, the MD5
 * signatures, the parameter strings for requests, the SN check code and the check for safe
 * parameter values. The fixture writes the simulator's credentials into the settings, storing the
 * app key enciphered with the key text. It then calls Load on the singleton. Settings are read
 * only by Load, so every test that changes a setting reloads before reading app_key.
 */
#include "cloud/AppInfo.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include "base/Config.h"
#include "support/NubisimProcess.h"
#include "support/TestSupport.h"

namespace {

// Counting starts at 1970-01-01 08:00, which gives 0. The next day at midnight is 16 h later, or
// 57600 s, and the 999 ms are dropped.
TEST(TimeStamp, CountsFromEightOClockOnNewYear1970) {
    struct Row {
        TDateTime dt;
        const char* text;
    } rows[] = {
        {DateTime::Encode(1970, 1, 1, 8, 0, 0), "0"},
        {DateTime::Encode(1970, 1, 1, 8, 0, 1), "1"},
        {DateTime::Encode(1970, 1, 2, 0, 0, 0), "57600"},
        {DateTime::Encode(1970, 1, 2, 0, 0, 0, 999), "57600"}, // whole seconds
        {DateTime::Encode(2024, 3, 1, 12, 0, 0), "1709265600"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(TAppInfo::TimeStampToString(r.dt), QString::fromLatin1(r.text)) << r.text;
}

class AppInfoTest : public ::testing::Test {
protected:
    testsupport::TempFolders folders;
    // The unstarted simulator only supplies credential values and the helper that enciphers the
    // key.
    testsupport::NubisimProcess sim; // not started: only its credential helpers are used
    void SetUp() override {
        SaveSetting(Keys::CredentialAppID, sim.AppID);
        SaveSetting(Keys::CredentialToken, sim.Token);
        // The stored key is the simulator's AppKey enciphered with KeyText, so Load has to
        // decipher it with the same text.
        SaveSetting(Keys::CredentialAppKey,
                    testsupport::NubisimProcess::EncipherAppKey(sim.AppKey, sim.KeyText));
        SaveSetting(Keys::CredentialKeyText, sim.KeyText);
        TAppInfo::Instance().Load();
    }
};

TEST_F(AppInfoTest, DeciphersTheKeyFromTheSettings) {
    EXPECT_EQ(TAppInfo::Instance().app_key(), sim.AppKey);
    // Blanks and full stops of the key text do not count.
    SaveSetting(Keys::CredentialKeyText, QStringLiteral("simkey text. 01"));
    // The new key text only takes effect through another Load.
    TAppInfo::Instance().Load();
    EXPECT_EQ(TAppInfo::Instance().app_key(), sim.AppKey);
    // A wrong key text gives another key; a malformed block none.
    SaveSetting(Keys::CredentialKeyText, QStringLiteral("other"));
    TAppInfo::Instance().Load();
    EXPECT_NE(TAppInfo::Instance().app_key(), sim.AppKey);
    // "XYZ" does not form a valid enciphered block, so Load leaves app_key empty instead of
    // producing some other key.
    SaveSetting(Keys::CredentialAppKey, QStringLiteral("XYZ"));
    TAppInfo::Instance().Load();
    EXPECT_TRUE(TAppInfo::Instance().app_key().isEmpty());
}

TEST_F(AppInfoTest, SignatureIsUpperCaseMd5OfTimeStampAndKey) {
    const TAppInfo& app = TAppInfo::Instance();
    // md5("1700000000&SimAppKey2024")
    const QString sign = app.Sign(QStringLiteral("1700000000"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{32}$")).match(sign).hasMatch())
        << sign.toStdString();
    // Signing is deterministic for one time stamp, and a time stamp one second later changes the
    // digest.
    EXPECT_EQ(sign, app.Sign(QStringLiteral("1700000000")));
    EXPECT_NE(sign, app.Sign(QStringLiteral("1700000001")));

    // The captured time stamp is passed back through Sign, which proves the string signs its own
    // time stamp. Static, so the pattern is compiled once.
    static const QRegularExpression signedForm(QStringLiteral(
        "^app_id=10086&sign_type=MD5&time_stamp=(-?\\d+)&sign=([0-9A-F]{32})&access_token=simtoken01$"));
    const QRegularExpressionMatch m = signedForm.match(app.SignedParamString());
    ASSERT_TRUE(m.hasMatch()) << app.SignedParamString().toStdString();
    EXPECT_EQ(m.captured(2), app.Sign(m.captured(1)));
    // The service form carries only time_stamp and sign, without app_id or token.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^time_stamp=-?\\d+&sign=[0-9A-F]{32}$"))
                    .match(app.ServiceSignString())
                    .hasMatch());
}

TEST_F(AppInfoTest, UnsignedParameterStrings) {
    const TAppInfo& app = TAppInfo::Instance();
    const QString head = QStringLiteral("app_id=10086&access_token=simtoken01");
    EXPECT_EQ(app.RequestParamString(rptDeviceID, QStringLiteral("AB12345678"), QString()),
              head + QStringLiteral("&device_id=AB12345678"));
    EXPECT_EQ(app.RequestParamString(rptDeviceCode, QStringLiteral("AB12345678"), QString()),
              head + QStringLiteral("&device_codes=AB12345678#8514"));
    EXPECT_EQ(app.RequestParamString(rptOrderID, QStringLiteral("AB12345678"), QStringLiteral("J1")),
              head + QStringLiteral("&cus_orderid=J1&device_id=AB12345678"));
    // The function test window's override.
    TAppInfo::Instance().SetCredentials(QStringLiteral("7"), QStringLiteral("t"));
    EXPECT_EQ(app.RequestParamString(rptDeviceID, QStringLiteral("S"), QString()),
              QStringLiteral("app_id=7&access_token=t&device_id=S"));
}

TEST(SnCheckCode, Crc16OverUtf16Units) {
    // CRC-16/CCITT-FALSE: the standard check value over the bytes of "123456789" is 29B1; our
    // input is the UTF-16 units high byte first.
    EXPECT_EQ(TAppInfo::SnCheckCode(QStringLiteral("123456789")), QStringLiteral("6856"));
    EXPECT_EQ(TAppInfo::SnCheckCode(QStringLiteral("AB12345678")), QStringLiteral("8514"));
    EXPECT_EQ(TAppInfo::SnCheckCode(QStringLiteral("ab12345678")), QStringLiteral("D9AC")); // case counts
    EXPECT_EQ(TAppInfo::SnCheckCode(QStringLiteral("AB12345678")),
              TAppInfo::SnCheckCode(QStringLiteral("AB12345678")));
    // Empty input leaves the CRC at the CCITT-FALSE initial value FFFF.
    EXPECT_EQ(TAppInfo::SnCheckCode(QString()), QStringLiteral("FFFF"));
    // Leading zeros are kept; a typed lower-case code does not match.
    for (const QString& sn : {QStringLiteral("A"), QStringLiteral("19000001AB"), QStringLiteral("K9X2Q1")})
        EXPECT_EQ(TAppInfo::SnCheckCode(sn).size(), 4);
    // The code is upper-case hex only, so a lower-case form never matches.
    EXPECT_NE(TAppInfo::SnCheckCode(QStringLiteral("ab12345678")), QStringLiteral("d9ac"));
}

// Only letters, digits, dash and underscore pass, and the empty string counts as safe. Any
// separator, percent sign, space, newline or non-ASCII character fails.
TEST(SafeParam, LettersDigitsDashUnderscore) {
    struct Row {
        const char* value;
        bool safe;
    } rows[] = {
        {"AB12345678", true}, {"job_1-2", true}, {"", true},      {"A&device_id=B", false},
        {"A B", false},       {"A%26", false},   {"A#1", false},  {"A=B", false},
        {"A+B", false},       {"A/B", false},    {"A\nB", false}, {"\xc3\xa9", false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(TAppInfo::IsSafeParam(QString::fromUtf8(r.value)), r.safe) << r.value;
}

} // namespace
