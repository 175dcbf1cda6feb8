#pragma once

#include <QByteArray>
#include <QString>

// The "system ANSI code page" of the design: one iconv codec, the charset named by
// [Setting] AnsiCodePage or, when that is empty, the locale's charset. Characters the codec
// cannot represent become "?" (as the Windows conversion does); undecodable bytes become U+FFFD.
namespace AnsiCodec {

// The codec's iconv name as used for the next conversion.
QByteArray CodecName();
QByteArray FromUnicode(const QString& text);
QString ToUnicode(const QByteArray& bytes);

// Conversions with an explicit codec (tests, callers that know the printer's charset).
QByteArray FromUnicode(const QString& text, const QByteArray& codec);
QString ToUnicode(const QByteArray& bytes, const QByteArray& codec);

} // namespace AnsiCodec
