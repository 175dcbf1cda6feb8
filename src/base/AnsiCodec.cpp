#include "base/AnsiCodec.h"

#include <cerrno>

#include <iconv.h>
#include <langinfo.h>

#include "base/Config.h"

namespace {

class Iconv {
public:
    Iconv(const QByteArray& to, const QByteArray& from)
        : m_cd(iconv_open(to.constData(), from.constData())) {}
    ~Iconv() {
        if (ok())
            iconv_close(m_cd);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return m_cd; }

private:
    iconv_t m_cd;
};

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
int Utf8Length(unsigned char lead) {
    if (lead >= 0xF0)
        return 4;
    if (lead >= 0xE0)
        return 3;
    if (lead >= 0xC0)
        return 2;
    return 1;
}

// Converts `in`, replacing what cannot be converted: from UTF-8 one character becomes
// `replacement`; towards UTF-8 one byte does.
QByteArray Convert(const Iconv& cd, const QByteArray& in, bool fromUtf8, const QByteArray& replacement) {
    QByteArray out;
    char* src = const_cast<char*>(in.constData());
    size_t srcLeft = static_cast<size_t>(in.size());
    char buffer[4096];
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
    while (srcLeft > 0) {
        char* dst = buffer;
        size_t dstLeft = sizeof buffer;
        const size_t rc = iconv(cd.get(), &src, &srcLeft, &dst, &dstLeft);
        out.append(buffer, static_cast<qsizetype>(dst - buffer));
        if (rc != static_cast<size_t>(-1))
            continue;
        if (errno == E2BIG)
            continue;
        // EILSEQ or EINVAL: skip one unit of input and put the replacement in its place.
        size_t skip = fromUtf8 ? static_cast<size_t>(Utf8Length(static_cast<unsigned char>(*src))) : 1;
        if (skip > srcLeft)
            skip = srcLeft;
        src += skip;
        srcLeft -= skip;
        out.append(replacement);
        iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
    }
    char* dst = buffer;
    size_t dstLeft = sizeof buffer;
    iconv(cd.get(), nullptr, nullptr, &dst, &dstLeft); // closing shift sequence, if any
    out.append(buffer, static_cast<qsizetype>(dst - buffer));
    return out;
}

} // namespace

namespace AnsiCodec {

QByteArray CodecName() {
    const QString configured = Setting(Keys::AnsiCodePage).trimmed();
    if (!configured.isEmpty())
        return configured.toLatin1();
    const char* locale = nl_langinfo(CODESET);
    return (locale && *locale) ? QByteArray(locale) : QByteArray("UTF-8");
}

QByteArray FromUnicode(const QString& text) {
    return FromUnicode(text, CodecName());
}
QString ToUnicode(const QByteArray& bytes) {
    return ToUnicode(bytes, CodecName());
}

QByteArray FromUnicode(const QString& text, const QByteArray& codec) {
    const QByteArray utf8 = text.toUtf8();
    Iconv cd(codec, "UTF-8");
    if (!cd.ok()) // an unknown charset name: keep the text readable rather than lose it
        return utf8;
    return Convert(cd, utf8, true, "?");
}

QString ToUnicode(const QByteArray& bytes, const QByteArray& codec) {
    Iconv cd("UTF-8", codec);
    if (!cd.ok())
        return QString::fromUtf8(bytes);
    return QString::fromUtf8(Convert(cd, bytes, false, "\xEF\xBF\xBD"));
}

} // namespace AnsiCodec
