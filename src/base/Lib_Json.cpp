/*
 * Lays out JSON text for the log and reads or builds the reply envelope with nlohmann::json.
 * EnvelopeProblem is a plain text check made before parsing. ReadEnvelope then parses the reply
 * and pulls its three members through IntOf, StrOf and TextOf, each of which falls back to a
 * default when the member is missing. MakeEnvelope builds the same shape and writes it with Dump.
 */
#include "base/Lib_Json.h"

#include <limits>

#include <QRegularExpression>

QString formatJson(const QString& unit, const QString& text) {
    QString src = text;
    src.remove(QStringLiteral("\r\n"));
    src.remove(QLatin1Char('\t'));

    const qsizetype start = src.indexOf(QLatin1Char('{'));
    // A text with no brace comes back with only its line breaks and tabs stripped.
    if (start < 0)
        return src;

    // Everything before the first brace is kept unchanged.
    QString out = src.left(start);
    out.reserve(src.size() * 2);
    const QString crlf = QStringLiteral("\r\n");
    int depth = 0;
    bool inString = false, afterColon = false, escape = false;
    auto indent = [&](int levels) {
        for (int i = 0; i < levels; ++i)
            out += unit;
    };

    for (qsizetype i = start; i < src.size(); ++i) {
        const QChar c = src.at(i);
        // Blanks outside strings are dropped; the layout supplies its own spacing.
        if (c == QLatin1Char(' ') && !inString)
            continue;
        if (escape) {
            out += c;
            escape = false;
            continue;
        }
        // Inside a string every character is copied except a quote or backslash, which go to the
        // switch.
        if (inString && c != QLatin1Char('"') && c != QLatin1Char('\\')) {
            out += c;
            continue;
        }
        switch (c.unicode()) {
        case '"':
            // A key gets the current indent, but a string value after a colon stays on the key's
            // line. With two blanks as the unit, {"a":1} becomes "{", CRLF, "  \"a\": 1", CRLF,
            // "}".
            if (!inString && !afterColon)
                indent(depth);
            inString = !inString;
            out += c;
            afterColon = false;
            break;
        case ',':
            out += c;
            out += crlf;
            afterColon = false;
            break;
        case ':':
            out += QStringLiteral(": ");
            afterColon = true;
            break;
        case '{':
        case '[':
            if (!afterColon)
                indent(depth);
            out += c;
            out += crlf;
            ++depth;
            afterColon = false;
            break;
        case '}':
        case ']':
            out += crlf;
            // A closer goes on its own line at the parent's indent. Bare numbers after a comma get
            // no indent, so [1,2] puts "1," and "2" at the line start.
            indent(depth - 1);
            out += c;
            --depth;
            break;
        case '\\':
            out += c;
            escape = true;
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

namespace LibJson {

QString EnvelopeProblem(const QString& reply) {
    if (reply.isEmpty())
        return kNoReply;
    // A substring test only; the text is not parsed here.
    if (!reply.contains(QStringLiteral("return_code")))
        return kBadFormat;
    return {};
}

json Parse(const QString& text) {
    return json::parse(text.toUtf8().toStdString());
}

QByteArray Dump(const json& value) {
    // Invalid UTF-8 in strings is replaced rather than throwing.
    const std::string s = value.dump(-1, ' ', false, json::error_handler_t::replace);
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

bool Has(const json& object, const char* key) {
    // A non-object, such as an array or null, has no members, so every reader returns its default.
    return object.is_object() && object.contains(key);
}

int IntOf(const json& object, const char* key, int def) {
    if (!Has(object, key))
        return def;
    const json& v = object.at(key);
    // A number that does not fit an int is unconvertible, not something cut to fit.
    if (v.is_number_unsigned()) {
        const auto n = v.get<unsigned long long>();
        // For example, 3000000000 is larger than the int maximum and gives def.
        return n <= static_cast<unsigned long long>(std::numeric_limits<int>::max()) ? static_cast<int>(n)
                                                                                     : def;
    }
    if (v.is_number_integer()) {
        const auto n = v.get<long long>();
        return n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max()
                   ? static_cast<int>(n)
                   : def;
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The exclusive bounds admit only values that truncate toward zero into range:
        // 2147483647.9 gives the maximum, 2147483648.0 gives def.
        return d > double(std::numeric_limits<int>::min()) - 1.0 &&
                       d < double(std::numeric_limits<int>::max()) + 1.0
                   ? static_cast<int>(d)
                   : def; // NaN and infinities included
    }
    if (v.is_boolean())
        return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        bool ok = false;
        // The text is trimmed first, so " 42 " gives 42, while "4.2" fails toInt and gives def.
        const int n = QString::fromStdString(v.get<std::string>()).trimmed().toInt(&ok);
        return ok ? n : def;
    }
    return def;
}

QString TextOf(const json& value) {
    if (value.is_null())
        return {};
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    return QString::fromUtf8(Dump(value));
}

QString StrOf(const json& object, const char* key, const QString& def) {
    if (!Has(object, key))
        return def;
    return TextOf(object.at(key));
}

TEnvelope ReadEnvelope(const QString& reply) {
    const json doc = Parse(reply);
    TEnvelope env;
    env.ReturnCode = IntOf(doc, "return_code", -1);
    env.ReturnMessage = StrOf(doc, "return_msg");
    if (Has(doc, "return_data")) {
        // When return_data is absent, data stays null and Data stays empty.
        env.data = doc.at("return_data");
        env.Data = TextOf(env.data);
    }
    return env;
}

QString MaskSecrets(const QString& text) {
    static const QRegularExpression token(QStringLiteral(R"((access_token=)[^&\s]*)"));
    // The value pattern steps over backslash escapes, so an escaped quote does not end the match
    // early.
    static const QRegularExpression password(QStringLiteral(R"re(("password\d*"\s*:\s*)"(?:[^"\\]|\\.)*")re"),
                                             QRegularExpression::CaseInsensitiveOption);
    QString out = text;
    // \1 keeps the matched key or parameter name; only the value becomes ***.
    out.replace(token, QStringLiteral("\\1***"));
    out.replace(password, QStringLiteral("\\1\"***\""));
    return out;
}

QString MakeEnvelope(int returnCode, const QString& returnMsg, const json& returnData) {
    json doc = {
        {"return_code", returnCode}, {"return_msg", returnMsg.toStdString()}, {"return_data", returnData}};
    return QString::fromUtf8(Dump(doc));
}

} // namespace LibJson
