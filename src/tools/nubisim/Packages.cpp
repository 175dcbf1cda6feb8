// The files the service hands out (driver packages, upgrade packages, pictures), the driver
// service's answer that points at them and the advertisement list that points at pictures.

#include <algorithm>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include "CloudService.h"

namespace nubisim {
namespace {

// Same key form as the printer map: upper-cased through unsigned char, so "ab" and "AB" reach one
// driver entry.
std::string Upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Gives lower-case hex, unlike Md5Upper; it produces the digests reported to test clients.
std::string Hex(const std::string& bytes, QCryptographicHash::Algorithm algorithm) {
    const QByteArray h = QCryptographicHash::hash(QByteArray::fromStdString(bytes), algorithm).toHex();
    return h.toStdString();
}

// A file of `size` bytes whose content depends on the position, so that a piece sent twice or
// left out changes the digest.
std::string Generated(size_t size) {
    // Byte i is (i*7 + i/251) & 0xFF. Byte 1 is 7, byte 251 is (1757 + 1) & 0xFF = 222, so shifted
    // or repeated pieces change the digest.
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

// `relative` inside `root`, or empty when it would leave it (.., links out).
QString Confined(const QString& root, const QString& relative) {
    // Relative paths that are empty, absolute or contain a ".." segment are rejected before
    // touching the disk. canonicalFilePath resolves links and returns empty for a missing file.
    const QString base = QFileInfo(root).canonicalFilePath();
    if (base.isEmpty() || relative.isEmpty() || relative.startsWith(QLatin1Char('/')) ||
        relative.split(QLatin1Char('/')).contains(QStringLiteral("..")))
        return {};
    const QString path = QFileInfo(base + QLatin1Char('/') + relative).canonicalFilePath();
    // Comparing with base plus '/' keeps a sibling such as "/data2" from passing for root "/data".
    // An empty path also fails here.
    return path.startsWith(base + QLatin1Char('/')) ? path : QString();
}

} // namespace

void CloudService::DriverInfo(const httplib::Request& req, httplib::Response& res) {
    // The SN comes from the route's capture group. The lookup uses its upper-cased form, but tn's
    // default text shows it as requested.
    const std::string sn = req.matches[1].str();
    SimDriver d;
    {
        std::lock_guard lock(m_Lock);
        const auto it = m_Drivers.find(Upper(sn));
        if (it != m_Drivers.end())
            d = it->second;
    }
    std::string url = d.url;
    if (!url.empty() && url.front() == '/')
        url = m_Options.scheme + "://" + req.get_header_value("Host") + url;
    json doc = {{"code", d.code},
                {"msg", d.msg},
                {"ver", d.ver},
                {"url", url},
                {"tn", d.tn.empty() ? "SimPrinter Driver (" + sn + ")" : d.tn},
                {"pb", d.pb}};
    // The digest fields are left out of the answer entirely when unset, rather than sent empty.
    if (!d.sha256.empty())
        doc["sha256"] = d.sha256;
    if (!d.md5.empty())
        doc["md5"] = d.md5;
    res.set_content(doc.dump(), "application/json; charset=utf-8");
}

void CloudService::ServeFile(const httplib::Request& req, httplib::Response& res) {
    {
        std::lock_guard lock(m_Lock);
        // Files registered through /_sim/file are keyed by the full request path and win over
        // files in filesDir.
        const auto it = m_Files.find(req.path);
        if (it != m_Files.end()) {
            res.set_content(it->second, "application/octet-stream");
            return;
        }
    }
    if (!m_Options.filesDir.empty()) {
        // The disk lookup uses only the text after /files/, confined to filesDir. Anything else
        // ends in 404.
        const QString path = Confined(QString::fromStdString(m_Options.filesDir),
                                      QString::fromStdString(req.matches[1].str()));
        QFile file(path);
        if (!path.isEmpty() && QFileInfo(path).isFile() && file.open(QIODevice::ReadOnly)) {
            res.set_content(file.readAll().toStdString(), "application/octet-stream");
            return;
        }
    }
    res.status = 404;
    res.set_content("not found", "text/plain");
}

void CloudService::AdList(const httplib::Request& req, httplib::Response& res) {
    json data = json::array();
    int stateCode = 200;
    {
        std::lock_guard lock(m_Lock);
        // The list is copied under the lock, so image URLs are rewritten on the copy and the
        // stored relative paths stay relative.
        data = m_Ads;
        stateCode = m_AdStateCode;
    }
    const std::string base = m_Options.scheme + "://" + req.get_header_value("Host");
    for (json& ad : data) {
        const std::string image = ad.value("image", "");
        if (!image.empty() && image.front() == '/')
            ad["image"] = base + image;
    }
    const json doc = {{"stateCode", stateCode}, {"message", ""}, {"value", {{"data", data}}}};
    res.set_content(doc.dump(), "application/json; charset=utf-8");
}

void CloudService::InstallPackages(httplib::Server& server) {
    using Req = const httplib::Request&;
    using Res = httplib::Response&;
    // InstallPackages is called before Install registers its catch-alls, so this route is matched
    // first.
    server.Get(R"(/files/(.+))", Endpoint([this](Req req, Res res) { ServeFile(req, res); }));

    server.Post("/_sim/file", [this](Req req, Res res) {
        try {
            const json j = json::parse(req.body);
            std::string name = j.at("name").get<std::string>();
            // Leading slashes are stripped, so "/a/b" and "a/b" are both stored as "/files/a/b".
            while (!name.empty() && name.front() == '/')
                name.erase(0, 1);
            std::string content;
            if (j.contains("content_b64")) {
                const auto decoded = QByteArray::fromBase64Encoding(
                    QByteArray::fromStdString(j.at("content_b64").get<std::string>()),
                    QByteArray::AbortOnBase64DecodingErrors);
                if (!decoded)
                    throw std::runtime_error("content_b64 is not Base64");
                content = decoded.decoded.toStdString();
            } else {
                // content_b64 takes precedence. Without it, "size" is required, and a missing one
                // throws, giving 400.
                content = Generated(j.at("size").get<size_t>());
            }
            // The answer reports the path and both digests, so a test can compare them against
            // what a client downloads.
            const json answer = {{"path", "/files/" + name},
                                 {"size", content.size()},
                                 {"sha256", Hex(content, QCryptographicHash::Sha256)},
                                 {"md5", Hex(content, QCryptographicHash::Md5)}};
            {
                std::lock_guard lock(m_Lock);
                m_Files["/files/" + name] = std::move(content);
            }
            res.set_content(answer.dump(), "application/json");
        } catch (const std::exception& e) {
            res.status = 400;
            res.set_content(e.what(), "text/plain");
        }
    });

    // An upload target for the function-test window: answers what arrived, one entry per file.
    server.Post("/_sim/upload", Endpoint([this](Req req, Res res) {
                    json files = json::array();
                    // req.files holds multipart parts, so several parts, even under one field
                    // name, give one entry each.
                    for (const auto& [field, file] : req.files)
                        files.push_back({{"field", field},
                                         {"filename", file.filename},
                                         {"size", file.content.size()},
                                         {"md5", Hex(file.content, QCryptographicHash::Md5)}});
                    if (files.empty())
                        return Envelope(res, 40003, "没有收到文件", "");
                    Envelope(res, 0, "", files);
                }));

    // One entry of the online driver list, replacing the entry of the same "DriveType";
    // {"clear": true} empties the list.
    server.Post("/_sim/pcdriver", [this](Req req, Res res) {
        try {
            const json j = json::parse(req.body);
            std::lock_guard lock(m_Lock);
            // "clear" replaces the whole list. Otherwise "DriveType" is required, and the whole
            // posted object, extra fields included, is stored.
            if (j.value("clear", false)) {
                m_PcDrivers = json::array();
            } else {
                const std::string type = j.at("DriveType").get<std::string>();
                json& list = m_PcDrivers;
                // Entries without a DriveType compare as "", so the first match of the type is
                // replaced.
                const auto same = std::find_if(list.begin(), list.end(), [&](const json& d) {
                    return d.value("DriveType", "") == type;
                });
                if (same != list.end())
                    *same = j;
                else
                    list.push_back(j);
            }
            res.set_content("ok", "text/plain");
        } catch (const std::exception& e) {
            res.status = 400;
            res.set_content(e.what(), "text/plain");
        }
    });

    server.Post("/_sim/ads", [this](Req req, Res res) {
        try {
            const json j = json::parse(req.body);
            // A missing "ads" key sets an empty list; any non-array value is rejected with 400.
            json ads = j.value("ads", json::array());
            if (!ads.is_array())
                throw std::runtime_error("ads is not an array");
            std::lock_guard lock(m_Lock);
            m_Ads = std::move(ads);
            // state_code falls back to 200 when absent, so each post sets it anew instead of
            // keeping the previous value.
            m_AdStateCode = j.value("state_code", 200);
            res.set_content("ok", "text/plain");
        } catch (const std::exception& e) {
            res.status = 400;
            res.set_content(e.what(), "text/plain");
        }
    });

    server.Post("/_sim/driver", [this](Req req, Res res) {
        try {
            const json j = json::parse(req.body);
            std::lock_guard lock(m_Lock);
            // Creates the entry under the upper-cased SN if needed. Each value() keeps the current
            // field when its key is absent, so posts merge into earlier ones.
            SimDriver& d = m_Drivers[Upper(j.at("sn").get<std::string>())];
            d.code = j.value("code", d.code);
            d.msg = j.value("msg", d.msg);
            d.ver = j.value("ver", d.ver);
            d.url = j.value("url", d.url);
            d.tn = j.value("tn", d.tn);
            d.pb = j.value("pb", d.pb);
            d.sha256 = j.value("sha256", d.sha256);
            d.md5 = j.value("md5", d.md5);
            res.set_content("ok", "text/plain");
        } catch (const std::exception& e) {
            res.status = 400;
            res.set_content(e.what(), "text/plain");
        }
    });
}

} // namespace nubisim
