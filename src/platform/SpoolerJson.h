#pragma once

#include <string>

#include <QByteArray>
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

// The state file's text as a JSON object; empty text is an empty object. False when the text
// cannot be used (the caller sets the file aside before it writes a new one).
inline bool ParseState(const QByteArray& text, json& j) {
    if (text.trimmed().isEmpty()) {
        j = json::object();
        return true;
    }
    j = json::parse(text.constData(), text.constData() + text.size(), nullptr, false);
    return !j.is_discarded() && j.is_object();
}

inline std::string S(const QString& s) {
    return s.toStdString();
}

// Spooler names (ports, printers, drivers) compare case-insensitively.
inline bool SameName(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// An installed driver with the package it came from.
struct DriverEntry {
    SpoolerDriver info;
    QString package;
};

// The parts both state files share: TCP/IP ports, drivers and a printer's default paper.
inline json PortsToJson(const std::vector<SpoolerPort>& ports) {
    json a = json::array();
    for (const auto& p : ports)
        a.push_back({{"name", S(p.name)}, {"host", S(p.host)}, {"port", p.portNumber}});
    return a;
}

inline std::vector<SpoolerPort> PortsFromJson(const json& state) {
    std::vector<SpoolerPort> ports;
    for (const auto& p : state.value("ports", json::array()))
        ports.push_back(
            SpoolerPort{Q(p, "name"), Q(p, "host"), I(p, "port"), QLatin1String(kTcpIpPortMonitor)});
    return ports;
}

inline json DriversToJson(const std::vector<DriverEntry>& drivers) {
    json a = json::array();
    for (const auto& d : drivers)
        a.push_back({{"name", S(d.info.name)},
                     {"dataFile", S(d.info.dataFile)},
                     {"version", S(d.info.version)},
                     {"package", S(d.package)}});
    return a;
}

inline std::vector<DriverEntry> DriversFromJson(const json& state) {
    std::vector<DriverEntry> drivers;
    for (const auto& d : state.value("drivers", json::array()))
        drivers.push_back(
            DriverEntry{SpoolerDriver{Q(d, "name"), Q(d, "dataFile"), Q(d, "version")}, Q(d, "package")});
    return drivers;
}

inline json DevModeToJson(const SpoolerDevMode& m) {
    return {{"fields", m.fields},
            {"form", S(m.formName)},
            {"paper", m.paperSize},
            {"width", m.paperWidth},
            {"length", m.paperLength}};
}

// Keeps `mode` when the printer entry has no devMode object.
inline void DevModeFromJson(const json& printer, SpoolerDevMode& mode) {
    if (auto dm = printer.find("devMode"); dm != printer.end() && dm->is_object())
        mode = SpoolerDevMode{dm->value("fields", 0u), Q(*dm, "form"), I(*dm, "paper"), I(*dm, "width"),
                              I(*dm, "length")};
}

} // namespace spoolerjson
