#pragma once

#include <QString>

// Texts and numbers that come from outside the program (the cloud service, a LAN datagram)
// pass these checks before they are stored or used in arithmetic.
namespace OutsideText {

// The text without control characters (line breaks, NUL, ...; tabs become blanks), trimmed and
// cut to `maxLength` characters.
QString Clean(const QString& text, qsizetype maxLength = 128);
// Exactly four decimal numbers 0..255 separated by dots ("192.168.1.20").
bool IsDottedIPv4(const QString& text);
// `value` when it lies in [low, high], else `fallback`.
constexpr long long InRange(long long value, long long low, long long high, long long fallback) {
    return value < low || value > high ? fallback : value;
}

} // namespace OutsideText
