#pragma once

#include <QString>

#include <nlohmann/json.hpp>

// JSON helpers shared by every cloud call: the reply pretty-printer through which replies pass
// before they are logged and parsed, and the reading rules of the reply envelope
// {return_code, return_msg, return_data}.

// Lays a JSON text out one member per line; `unit` is the indentation per level (callers pass
// two blanks). Does not validate: a malformed text is laid out as far as the rules go.
QString formatJson(const QString& unit, const QString& text);

namespace LibJson {

using json = nlohmann::json;

// Envelope messages of the reading rules.
inline const QString kNoReply = QStringLiteral("通讯错误：服务器没有返回数据！");
inline const QString kBadFormat = QStringLiteral("通讯错误：返回数据格式不正确！");

// Rules 1 and 2: empty text, or no "return_code" in it. Returns the message of the rule that
// failed, or an empty text when the reply may be parsed.
QString EnvelopeProblem(const QString& reply);

struct TEnvelope {
    int ReturnCode = -1;   // -1 when missing
    QString ReturnMessage; // empty when missing
    QString Data;          // return_data as text (objects and arrays as their JSON text)
    json data;             // return_data itself (null when missing)
};

// Rule 3. Throws json::exception when the text is not JSON (callers decide what that means).
TEnvelope ReadEnvelope(const QString& reply);

json Parse(const QString& text);    // throws json::exception
QByteArray Dump(const json& value); // compact UTF-8 text

// Member readers in the reader's tolerant style: numbers may arrive as text; a missing member
// or an unconvertible value gives the default.
int IntOf(const json& object, const char* key, int def);
QString StrOf(const json& object, const char* key, const QString& def = {});
bool Has(const json& object, const char* key);
// Any value as text: a string as itself, anything else as its JSON text; null as empty.
QString TextOf(const json& value);

// A text fit for the log: the values of access_token parameters and of password members
// replaced by "***".
QString MaskSecrets(const QString& text);

// An envelope as the service would send it, for replies made up locally.
QString MakeEnvelope(int returnCode, const QString& returnMsg, const json& returnData);

} // namespace LibJson
