/*
 * Cleans text from outside by dropping control characters and line or paragraph separators,
 * turning tabs into blanks, trimming and cutting it to a length; checks dotted IPv4 text part by
 * part.
 */
#include "base/OutsideText.h"

#include <QStringList>

namespace OutsideText {

QString Clean(const QString& text, qsizetype maxLength) {
    QString out;
    out.reserve(std::min(text.size(), maxLength));
    for (const QChar c : text) {
        if (c == QLatin1Char('\t'))
            out += QLatin1Char(' ');
        else if (c.category() != QChar::Other_Control && c != QChar::LineSeparator &&
                 c != QChar::ParagraphSeparator)
            out += c;
    }
    // Trimming comes before the cut, so leading blanks do not use up maxLength.
    out = out.trimmed();
    if (out.size() > maxLength)
        out.truncate(maxLength);
    return out;
}

bool IsDottedIPv4(const QString& text) {
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const QString& part : parts) {
        if (part.isEmpty() || part.size() > 3)
            return false;
        for (const QChar c : part)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
        // Three digits can still be too large, as in "300"; leading zeros such as "010" pass.
        if (part.toInt() > 255)
            return false;
    }
    return true;
}

} // namespace OutsideText
