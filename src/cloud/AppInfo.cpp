/*
 * Keeps the credentials read from the settings behind one mutex and builds request parameter
 * strings from them. The application key is stored only as hexadecimal ciphertext; app_key
 * deciphers it with AES-128-ECB under the key text on each call and wipes the plain bytes
 * afterwards. Sign hashes a time stamp together with that key. SignedParamString and
 * ServiceSignString join the time stamp and signature into query strings, while RequestParamString
 * builds the unsigned ones, with device codes followed by a CRC-16 check code.
 */
#include "cloud/AppInfo.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <QCryptographicHash>

#include <openssl/evp.h>

#include "base/AnsiCodec.h"
#include "base/Config.h"
#include "base/LogSecrets.h"

namespace {

constexpr qint64 kUnixEpochDays = 25569; // 1970-01-01 in days since 1899-12-30
constexpr qint64 kServiceZoneSeconds = 28800;

// AES-128-ECB decryption of one block, no padding. The key text's bytes fill the 16-byte key,
// zero-padded (cut when longer).
QByteArray DecryptBlock(const QByteArray& block, const QByteArray& keyText) {
    if (block.size() != 16)
        return {};
    unsigned char key[16] = {0};
    // A key text longer than 16 bytes is cut; a shorter one leaves the rest of the key zero.
    std::memcpy(key, keyText.constData(), std::min<size_t>(16, static_cast<size_t>(keyText.size())));
    // 32 bytes leave room for the 16 that Update writes plus whatever Final adds.
    unsigned char out[32] = {0};
    int len = 0, tail = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Padding is off because the input is exactly one block: Update yields 16 bytes and Final
    // none.
    bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_DecryptUpdate(ctx, out, &len, reinterpret_cast<const unsigned char*>(block.constData()),
                                16) == 1 &&
              EVP_DecryptFinal_ex(ctx, out + len, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // The key and the deciphered bytes are wiped from the stack before returning.
    OPENSSL_cleanse(key, sizeof key);
    QByteArray plain = ok ? QByteArray(reinterpret_cast<const char*>(out), len + tail) : QByteArray();
    OPENSSL_cleanse(out, sizeof out);
    return plain;
}

// Trim blanks and control characters (everything up to U+0020) at both ends.
QString TrimControl(const QString& s) {
    qsizetype b = 0, e = s.size();
    // Zero bytes count as control characters, so trailing zeros in the deciphered block are
    // removed together with blanks.
    while (b < e && s.at(b).unicode() <= 0x20)
        ++b;
    while (e > b && s.at(e - 1).unicode() <= 0x20)
        --e;
    return s.mid(b, e - b);
}

} // namespace

TAppInfo& TAppInfo::Instance() {
    static TAppInfo instance;
    return instance;
}

TAppInfo::TAppInfo() {
    Load();
}

void TAppInfo::Load() {
    QString keyText = Setting(Keys::CredentialKeyText);
    keyText.remove(QLatin1Char(' '));
    keyText.remove(QLatin1Char('.'));
    // Settings are read before the lock is taken; the lock guards only the member writes, so
    // readers never see a mix of old and new values.
    std::lock_guard lock(m_Lock);
    m_AppID = Setting(Keys::CredentialAppID).trimmed();
    m_Token = Setting(Keys::CredentialToken).trimmed();
    m_AppKeyHex = Setting(Keys::CredentialAppKey).trimmed();
    m_KeyText = keyText;
    // Registered so that log output redacts the token.
    Logging::AddSecret(m_Token);
}

QString TAppInfo::AppID() const {
    std::lock_guard lock(m_Lock);
    return m_AppID;
}

QString TAppInfo::Token() const {
    std::lock_guard lock(m_Lock);
    return m_Token;
}

void TAppInfo::SetCredentials(const QString& appID, const QString& token) {
    std::lock_guard lock(m_Lock);
    m_AppID = appID;
    m_Token = token;
    // Each new token is registered for redaction as well.
    Logging::AddSecret(token);
}

QString TAppInfo::app_key() const {
    QString hex, keyText;
    {
        std::lock_guard lock(m_Lock);
        // Copied under the lock so the deciphering runs without holding it.
        hex = m_AppKeyHex;
        keyText = m_KeyText;
    }
    if (hex.size() != 32)
        return {};
    const QByteArray block = QByteArray::fromHex(hex.toLatin1());
    // fromHex skips characters that are not hexadecimal digits, so a round trip back to hex that
    // differs from the input exposes them.
    if (block.size() != 16 || block.toHex().compare(hex.toLatin1(), Qt::CaseInsensitive) != 0)
        return {}; // not 32 hexadecimal digits
    QByteArray plain = DecryptBlock(block, AnsiCodec::FromUnicode(keyText));
    const QString key = TrimControl(AnsiCodec::ToUnicode(plain));
    // The plain bytes are wiped; only the trimmed key string leaves the function.
    plain.fill('\0');
    return key;
}

QString TAppInfo::TimeStampToString(TDateTime dt) {
    // Whole milliseconds first so that binary fractions of a day do not lose a second.
    const auto ms = static_cast<qint64>(std::llround((dt - kUnixEpochDays) * 86400000.0));
    // Rounds toward minus infinity for times before 1970: -1500 ms gives -2 s, not -1.
    const qint64 seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    return QString::number(seconds - kServiceZoneSeconds);
}

QString TAppInfo::Sign(const QString& ts) const {
    // When app_key is empty, the hash covers ts followed by "&" only.
    const QByteArray source = AnsiCodec::FromUnicode(ts + QLatin1Char('&') + app_key());
    return QString::fromLatin1(QCryptographicHash::hash(source, QCryptographicHash::Md5).toHex().toUpper());
}

void TAppInfo::TimeStampAndSign(QString& ts, QString& sign) const {
    ts = TimeStampToString(DateTime::Now());
    sign = Sign(ts);
}

QString TAppInfo::SignedParamString() const {
    QString ts, sign;
    TimeStampAndSign(ts, sign);
    return QStringLiteral("app_id=") + AppID() + QStringLiteral("&sign_type=MD5") +
           QStringLiteral("&time_stamp=") + ts + QStringLiteral("&sign=") + sign +
           QStringLiteral("&access_token=") + Token();
}

QString TAppInfo::ServiceSignString() const {
    QString ts, sign;
    TimeStampAndSign(ts, sign);
    return QStringLiteral("time_stamp=") + ts + QStringLiteral("&sign=") + sign;
}

QString TAppInfo::RequestParamString(TTRequestParamType rpt, const QString& DeviceID,
                                     const QString& OrderID) const {
    const QString head = QStringLiteral("app_id=") + AppID() + QStringLiteral("&access_token=") + Token();
    switch (rpt) {
    case rptDeviceID:
        return head + QStringLiteral("&device_id=") + DeviceID;
    case rptDeviceCode:
        // The device code is followed by "#" and its four-digit check code.
        return head + QStringLiteral("&device_codes=") + DeviceID + QLatin1Char('#') + SnCheckCode(DeviceID);
    case rptOrderID:
        return head + QStringLiteral("&cus_orderid=") + OrderID + QStringLiteral("&device_id=") + DeviceID;
    }
    // Reached only for values outside the three enumerators.
    return head;
}

quint16 TAppInfo::Crc16(const QString& text) {
    quint16 crc = 0xFFFF;
    auto feed = [&crc](quint8 byte) {
        // Each byte is XORed into the high byte of the CRC and then shifted out bit by bit with
        // polynomial 0x1021.
        crc ^= static_cast<quint16>(byte) << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<quint16>((crc << 1) ^ 0x1021) : static_cast<quint16>(crc << 1);
    };
    for (const QChar c : text) {
        feed(static_cast<quint8>(c.unicode() >> 8));
        feed(static_cast<quint8>(c.unicode() & 0xFF));
    }
    return crc;
}

QString TAppInfo::SnCheckCode(const QString& SN) {
    // Pads to four digits, so a CRC of 0xA3 gives "00A3".
    return QStringLiteral("%1").arg(Crc16(SN), 4, 16, QLatin1Char('0')).toUpper();
}

bool TAppInfo::IsSafeParam(const QString& value) {
    // An empty value passes, since there is no character to reject.
    for (const QChar c : value) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                        u == '-' || u == '_';
        if (!ok)
            return false;
    }
    return true;
}
