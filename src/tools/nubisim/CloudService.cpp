/*
 * Simulates a cloud print service on an httplib server. Install registers the routes, and most of
 * them are wrapped by Endpoint: it records each request in the shared SimState and lets a scripted
 * rule delay, close, replace, strip, truncate or trickle the answer. The default handlers first
 * check credentials through CheckApp and/or the time-stamped MD5 signature in CheckSign. They then
 * answer with a JSON envelope of return_code, return_msg and return_data. Printers, jobs, drivers,
 * files and ads live in maps guarded by m_Lock; the /_sim/ control routes fill them and the reset
 * callback clears them.
 */
#include "CloudService.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

#include "cloud/AppInfo.h"

namespace nubisim {
namespace {

// Each char is cast to unsigned char before std::toupper, because passing a negative char (bytes
// above 0x7F, as in UTF-8) is undefined. The result is the key form for the printer map, so "ab12"
// and "AB12" reach the same printer.
std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// An absent parameter comes back empty, so callers cannot tell a missing parameter from an empty
// one.
std::string Param(const httplib::Request& req, const char* name) {
    return req.has_param(name) ? req.get_param_value(name) : std::string();
}

// Gives local wall-clock time as 19 characters plus a terminator, which fits the 32-byte buffer.
// localtime_r is the reentrant form, needed because server handlers can run concurrently.
std::string NowText() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// The SN is passed on exactly as the caller gave it, not upper-cased as the printer map keys are.
std::string CheckCodeOf(const std::string& sn) {
    return TAppInfo::SnCheckCode(QString::fromStdString(sn)).toStdString();
}

} // namespace

// Adds the host's UTC offset to the epoch seconds and then subtracts a fixed 28800. On a host at
// offset 0 the result is time(nullptr) - 28800; on a host whose offset is +28800 it equals
// time(nullptr). CheckSign measures time stamp skew against this value.
long long CloudService::ServiceNow() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return static_cast<long long>(t) + tm.tm_gmtoff - 28800;
}

// The 16-byte digest becomes 32 upper-case hex characters. CheckSign compares it case-sensitively
// with the sign parameter, so a lower-case sign fails.
std::string CloudService::Md5Upper(const std::string& text) {
    const QByteArray h =
        QCryptographicHash::hash(QByteArray(text.data(), static_cast<qsizetype>(text.size())),
                                 QCryptographicHash::Md5)
            .toHex()
            .toUpper();
    return std::string(h.constData(), static_cast<size_t>(h.size()));
}

// Callers pass "" for "no data", which serialises as an empty JSON string rather than null. The
// HTTP status is left as it was (200 unless a rule sets another).
void CloudService::Envelope(httplib::Response& res, int code, const std::string& msg, const json& data) {
    const json doc = {{"return_code", code}, {"return_msg", msg}, {"return_data", data}};
    res.set_content(doc.dump(), "application/json; charset=utf-8");
}

// Both values must match the options exactly. On failure the error envelope is already written
// into res, so callers only return.
bool CloudService::CheckApp(const httplib::Request& req, httplib::Response& res) {
    if (Param(req, "app_id") == m_Options.appId && Param(req, "access_token") == m_Options.token)
        return true;
    Envelope(res, 40002, "app_id或access_token错误", "");
    return false;
}

bool CloudService::CheckSign(const httplib::Request& req, httplib::Response& res) {
    if (!m_Options.checkSignatures)
        return true;
    const std::string ts = Param(req, "time_stamp");
    const std::string sign = Param(req, "sign");
    bool fresh = false;
    try {
        size_t used = 0;
        // std::stoll parses a leading number and reports how many characters it used. Requiring
        // used == size rejects "12x", and a missing or non-numeric stamp throws, which leaves
        // fresh false. With maxSkewSeconds 300 and ServiceNow() at 1000, stamps from 700 to 1300
        // are fresh.
        const long long value = std::stoll(ts, &used);
        fresh = used == ts.size() && std::llabs(value - ServiceNow()) <= m_Options.maxSkewSeconds;
    } catch (const std::exception&) {
    }
    // The expected sign is the upper-case MD5 of "<time_stamp>&<appKey>", so time_stamp "1700"
    // with appKey "k" hashes the text "1700&k". A stale stamp fails even with a correct sign.
    if (fresh && sign == Md5Upper(ts + "&" + m_Options.appKey))
        return true;
    Envelope(res, 40001, "签名错误", "");
    return false;
}

// operator[] inserts a default SimPrinter for an unknown SN, so a query about any SN answers with
// defaults. A copy is returned so the caller can use it after the lock is released.
SimPrinter CloudService::PrinterOf(const std::string& sn) {
    std::lock_guard lock(m_Lock);
    return m_Printers[Upper(sn)];
}

CloudService::Handler CloudService::Endpoint(Handler answer) {
    return [this, answer](const httplib::Request& req, httplib::Response& res) {
        // Recording comes before taking a rule, so requests answered by a close or a scripted body
        // still appear in the log.
        m_State.Record(req);
        const std::optional<Rule> rule = m_State.TakeRule(req);
        if (!rule) {
            answer(req, res);
            return;
        }
        // The delay applies before every other rule action, including closing the connection.
        if (rule->delayMs > 0)
            m_State.Sleep(rule->delayMs);
        if (rule->close) {
            CloseConnection(req);
            return;
        }
        // A scripted body replaces the default handler entirely, so no credential or signature
        // checks run.
        if (rule->body) {
            res.set_content(*rule->body, rule->contentType);
        } else {
            answer(req, res);
        }
        // The status is applied after the answer, so it overrides whatever the handler or scripted
        // body left.
        res.status = rule->status;
        // This clears the content but keeps the rule's content type. It runs before truncation, so
        // truncating an emptied body sends nothing.
        if (rule->noBody)
            res.set_content("", rule->contentType);
        if (rule->truncate >= 0 || rule->chunkIntervalMs > 0) {
            // The body is copied into shared storage owned by the provider lambda, because the
            // provider runs after this handler has returned. For example, a 100-byte body with
            // truncate 10 and chunkBytes 4 goes out as writes of 4, 4 and 2 bytes; at offset 10
            // the provider returns false.
            auto body = std::make_shared<std::string>(res.body);
            const size_t keep = rule->truncate >= 0
                                    ? std::min(static_cast<size_t>(rule->truncate), body->size())
                                    : body->size();
            const size_t piece = rule->chunkBytes > 0 ? static_cast<size_t>(rule->chunkBytes) : body->size();
            const int interval = rule->chunkIntervalMs;
            std::string type = res.get_header_value("Content-Type");
            if (type.empty())
                type = rule->contentType;
            res.body.clear();
            // The declared length stays the full body size while only keep bytes are written, so
            // the client sees a response cut short.
            res.set_content_provider(
                body->size(), type,
                [body, keep, piece, interval, state = &m_State](size_t offset, size_t length,
                                                                httplib::DataSink& sink) {
                    if (offset >= keep)
                        return false; // the rest never comes: connection closed
                    if (interval > 0)
                        state->Sleep(interval);
                    return sink.write(body->data() + offset, std::min({length, keep - offset, piece}));
                });
        }
    };
}

// Checks run in order: app credentials, signature, sign_type, device_ids and cus_orderid, then the
// file or the Base64 text. The first failure writes its envelope and the job is not stored. A
// repeated cus_orderid overwrites the earlier job with the new SN and time.
void CloudService::PrintJob(const httplib::Request& req, httplib::Response& res, bool file) {
    if (!CheckApp(req, res) || !CheckSign(req, res))
        return;
    if (Param(req, "sign_type") != "MD5")
        return Envelope(res, 40001, "签名类型错误", "");
    const std::string sn = Param(req, "device_ids");
    const std::string order = Param(req, "cus_orderid");
    if (sn.empty() || order.empty())
        return Envelope(res, 40003, "缺少参数device_ids或cus_orderid", "");
    if (file && !req.has_file("file"))
        return Envelope(res, 40003, "缺少文件file", "");
    if (!file) {
        const std::string content = Param(req, "bill_content");
        // Decoding aborts on any invalid Base64 character. The decoded bytes are only validated,
        // never kept.
        const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(content),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        if (content.empty() || !decoded)
            return Envelope(res, 40003, "bill_content不是Base64", "");
    }
    {
        std::lock_guard lock(m_Lock);
        m_Jobs[order] = Job{sn, NowText()};
    }
    Envelope(res, 0, "", {{"cus_orderid", order}});
}

// Needs app credentials but no signature. An unknown cus_orderid still answers code 0 with an
// empty array; a known one gives a single entry with fixed success fields.
void CloudService::QueryPrintTaskStatus(const httplib::Request& req, httplib::Response& res) {
    if (!CheckApp(req, res))
        return;
    const std::string order = Param(req, "cus_orderid");
    json entries = json::array();
    std::lock_guard lock(m_Lock);
    const auto it = m_Jobs.find(order);
    if (it != m_Jobs.end())
        entries.push_back({{"device_id", it->second.sn},
                           {"cus_orderid", order},
                           {"print_time", it->second.printTime},
                           {"order_status", 1},
                           {"result_code", 10001},
                           {"result_msg", "打印成功"}});
    Envelope(res, 0, "", entries);
}

// httplib tries the handlers of a method in registration order and takes the first regex that
// matches the whole path. The ".*" prefixes therefore accept any path prefix, and the catch-all
// routes must stay last.
void CloudService::Install(httplib::Server& server) {
    using Req = const httplib::Request&;
    using Res = httplib::Response&;

    // A job sent as form text is as large as the job: the body is read here, since the library
    // answers parsed form bodies above 8 KiB with 413 before any handler sees them.
    server.Post(R"(.*/PrintPcESC)", [answer = Endpoint([this](Req req, Res res) {
                                         PrintJob(req, res, false);
                                     })](Req req, Res res, const httplib::ContentReader& read) {
        // The request is copied so the streamed body and parsed form fields can be added before
        // the wrapped Endpoint sees it.
        httplib::Request full = req;
        read([&full](const char* data, size_t length) {
            full.body.append(data, length);
            return true;
        });
        // rfind(..., 0) == 0 is a prefix test, so a type with a "; charset=..." suffix also
        // matches. Other body types reach PrintJob unparsed.
        if (full.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0)
            httplib::detail::parse_query_text(full.body, full.params);
        answer(full, res);
    });
    server.Post(R"(.*/PrintESCFile)", Endpoint([this](Req req, Res res) { PrintJob(req, res, true); }));
    server.Get(R"(.*/QueryPrintTaskStatus)",
               Endpoint([this](Req req, Res res) { QueryPrintTaskStatus(req, res); }));

    server.Get(R"(.*/QueryPrinterStatus)", Endpoint([this](Req req, Res res) {
                   if (!CheckApp(req, res))
                       return;
                   // Fields come from a copy of the printer; the version fields in
                   // QueryPrinterInfo are fixed.
                   const SimPrinter p = PrinterOf(Param(req, "device_id"));
                   Envelope(res, 0, "", {{"status_code", p.statusCode}, {"status_msg", p.statusMsg}});
               }));
    server.Get(R"(.*/QueryPrinterInfo)", Endpoint([this](Req req, Res res) {
                   if (!CheckApp(req, res))
                       return;
                   const std::string sn = Param(req, "device_id");
                   const SimPrinter p = PrinterOf(sn);
                   Envelope(res, 0, "",
                            {{"device_id", sn},
                             {"devicetype_id", p.devicetypeId},
                             {"devicetype_name", p.devicetypeName},
                             {"var_version", "1.0.0"},
                             {"firmware_version", "1.0.0"},
                             {"last_varversion", "1.0.0"},
                             {"last_firmwareversion", "1.0.0"},
                             {"softtype", p.softtype},
                             {"dpi", p.dpi},
                             {"big_type", p.bigType}});
               }));
    server.Post(R"(.*/BindPrinter)", Endpoint([this](Req req, Res res) {
                    if (!CheckApp(req, res))
                        return;
                    // device_codes is "<SN>#<check code>". Without '#', substr(0, npos) yields the
                    // whole text and the check fails. For "AB#xy", SN "AB" is checked against
                    // "xy".
                    const std::string codes = Param(req, "device_codes");
                    const auto hash = codes.find('#');
                    const std::string sn = codes.substr(0, hash);
                    if (hash == std::string::npos || codes.substr(hash + 1) != CheckCodeOf(sn))
                        return Envelope(res, 10203, "校验码错误", "");
                    std::lock_guard lock(m_Lock);
                    // Binding creates the entry under the upper-cased SN if it is unknown. A
                    // second bind answers 10205 until an unbind or a reset.
                    SimPrinter& p = m_Printers[Upper(sn)];
                    if (p.bound)
                        return Envelope(res, 10205, "打印机已绑定", "");
                    p.bound = true;
                    Envelope(res, 0, "", "");
                }));
    server.Post(R"(.*/UnBindPrinter)", Endpoint([this](Req req, Res res) {
                    if (!CheckApp(req, res))
                        return;
                    std::lock_guard lock(m_Lock);
                    // Unbinding an unknown SN creates a default, unbound entry and answers 10204.
                    SimPrinter& p = m_Printers[Upper(Param(req, "device_id"))];
                    if (!p.bound)
                        return Envelope(res, 10204, "打印机未绑定", "");
                    p.bound = false;
                    Envelope(res, 0, "", "");
                }));

    server.Post(R"(.*/GetMQTTConfigList)", Endpoint([this](Req req, Res res) {
                    // Needs the signature only, not app credentials, and answers a one-element
                    // array built from the options.
                    if (!CheckSign(req, res))
                        return;
                    Envelope(res, 0, "",
                             json::array({{{"server_type", 0},
                                           {"serverIp", m_Options.mqttHost},
                                           {"port", m_Options.mqttPort},
                                           {"userName", m_Options.mqttUser},
                                           {"password", m_Options.mqttPassword}}}));
                }));
    server.Post(
        R"(.*/CheckPrinterByPCCloud)", Endpoint([this](Req req, Res res) {
            if (!CheckSign(req, res))
                return;
            const std::string sn = Param(req, "printer_code");
            // An empty printer_code is rejected before any check code is computed.
            if (sn.empty() || Param(req, "check_code") != CheckCodeOf(sn))
                return Envelope(res, 10203, "校验码错误", "");
            const SimPrinter p = PrinterOf(sn);
            Envelope(res, 0, "", {{"EquipmentType", p.devicetypeId}, {"CommonType", p.devicetypeName}});
        }));
    server.Get(R"(.*/GetUpgradeInfo)", Endpoint([this](Req req, Res res) {
                   if (!CheckSign(req, res))
                       return;
                   Envelope(res, 0, "",
                            {{"DownUrl", ""},
                             {"Version", "0.0.0"},
                             {"Memo", ""},
                             {"PublishDate", "2020-01-01"},
                             {"is_force", 0}});
               }));
    server.Get(R"(.*/GetPcDriveInfo)", Endpoint([this](Req req, Res res) {
                   if (!CheckSign(req, res))
                       return;
                   Envelope(res, 0, "", json::array());
               }));
    // The capture group becomes req.matches[1] in DriverInfo. [^/]+ limits the SN to a single path
    // segment.
    server.Get(m_Options.driverPath + R"(/([^/]+))",
               Endpoint([this](Req req, Res res) { DriverInfo(req, res); }));
    InstallPackages(server);
    server.Get("/api/Shop/GetList", Endpoint([this](Req req, Res res) { AdList(req, res); }));
    server.Post(R"(.*/UpLogFile)", Endpoint([this](Req req, Res res) {
                    if (!req.has_file("file_content"))
                        return Envelope(res, 40003, "缺少文件file_content", "");
                    Envelope(res, 0, "", "");
                }));

    // Runs under m_Lock so a reset cannot interleave with a handler's map access. The ad state
    // code returns to 200.
    m_State.OnReset([this] {
        std::lock_guard lock(m_Lock);
        m_Printers.clear();
        m_Jobs.clear();
        m_Drivers.clear();
        m_Files.clear();
        m_Ads = json::array();
        m_AdStateCode = 200;
    });

    // Printer state for the default answers.
    server.Post("/_sim/printer", [this](Req req, Res res) {
        try {
            // This route is not wrapped by Endpoint, so it is neither recorded nor scriptable.
            // j.at throws on a missing "sn", giving 400; each value() keeps the current field when
            // its key is absent.
            const json j = json::parse(req.body);
            std::lock_guard lock(m_Lock);
            SimPrinter& p = m_Printers[Upper(j.at("sn").get<std::string>())];
            p.statusCode = j.value("status_code", p.statusCode);
            p.statusMsg = j.value("status_msg", p.statusMsg);
            p.devicetypeId = j.value("devicetype_id", p.devicetypeId);
            p.devicetypeName = j.value("devicetype_name", p.devicetypeName);
            p.softtype = j.value("softtype", p.softtype);
            p.dpi = j.value("dpi", p.dpi);
            p.bigType = j.value("big_type", p.bigType);
            p.bound = j.value("bound", p.bound);
            res.set_content("ok", "text/plain");
        } catch (const std::exception& e) {
            res.status = 400;
            res.set_content(e.what(), "text/plain");
        }
    });

    // Anything else is recorded and not found (or scripted).
    auto unknown = Endpoint([](Req, Res res) {
        res.status = 404;
        res.set_content("not found", "text/plain");
    });
    server.Get(".*", unknown);
    server.Post(".*", unknown);
}

} // namespace nubisim
