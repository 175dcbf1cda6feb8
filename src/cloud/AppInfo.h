#pragma once

#include <mutex>

#include <QString>

#include "base/DateTime.h"

enum TTRequestParamType { rptDeviceID = 0, rptDeviceCode = 1, rptOrderID = 2 };

// The application's credentials and the parameter strings requests carry: unsigned strings for
// queries and binding, signed ones (time stamp and an MD5 signature over the application key)
// for print and service calls.
//
// The credentials come from the program-folder settings, section [Credentials]: AppID, Token,
// AppKey (the key as one AES-128-ECB block, 32 hexadecimal digits) and KeyText (the deciphering
// key; blanks and full stops are removed). Nothing of it is compiled in or logged.
class TAppInfo {
public:
    // The process-wide instance, loaded from the settings at first use.
    static TAppInfo& Instance();

    TAppInfo();
    // Re-reads the credentials from the settings.
    void Load();

    QString AppID() const;
    QString Token() const;
    QString SignType() const { return QStringLiteral("MD5"); }
    // The function test window's override of identifier and token.
    void SetCredentials(const QString& appID, const QString& token);

    // The application key, deciphered on each use; empty when the settings hold no usable key.
    QString app_key() const;

    // Whole seconds from 1970-01-01 00:00:00 to `dt` (local clock) minus 28800.
    static QString TimeStampToString(TDateTime dt);
    // MD5 of ts + "&" + app_key in the ANSI code page, 32 upper-case hexadecimal digits.
    QString Sign(const QString& ts) const;
    // ts and sign for the current moment.
    void TimeStampAndSign(QString& ts, QString& sign) const;

    // "app_id=..&sign_type=MD5&time_stamp=..&sign=..&access_token=.." for the print calls.
    QString SignedParamString() const;
    // "time_stamp=..&sign=.." for the service information calls.
    QString ServiceSignString() const;
    // Unsigned parameter strings; values are not encoded (callers check them with IsSafeParam).
    QString RequestParamString(TTRequestParamType rpt, const QString& DeviceID, const QString& OrderID) const;

    // Four upper-case hexadecimal digits: CRC-16 over the SN's UTF-16 code units.
    static QString SnCheckCode(const QString& SN);
    // The CRC itself (CRC-16/CCITT-FALSE: polynomial 0x1021, initial value 0xFFFF, no
    // reflection, no final XOR; each code unit fed high byte first).
    static quint16 Crc16(const QString& text);

    // Values that travel unencoded in query strings and form bodies must consist of ASCII
    // letters, digits, "-" and "_"; anything else could add or change parameters.
    static bool IsSafeParam(const QString& value);

private:
    mutable std::mutex m_Lock;
    QString m_AppID;
    QString m_Token;
    QString m_AppKeyHex;
    QString m_KeyText;
};
