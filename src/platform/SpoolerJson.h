#pragma once

#include <string>

#include <QString>

#include <nlohmann/json.hpp>

// Readers for the spooler backends' state files: a missing member or one of another type gives
// the default, so a file written by an older build still loads.
namespace spoolerjson {

using json = nlohmann::json;

inline QString Q(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

inline int I(const json& j, const char* key, int def = 0) {
    auto it = j.find(key);
    return it != j.end() && it->is_number_integer() ? it->get<int>() : def;
}

inline std::string S(const QString& s) {
    return s.toStdString();
}

// Spooler names (ports, printers, drivers) compare case-insensitively.
inline bool SameName(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace spoolerjson
