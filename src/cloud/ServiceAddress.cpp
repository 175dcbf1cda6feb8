/*
 * Splits a configured server address into a scheme flag, an authority and a path. It rebuilds the
 * base URL, request URLs, host and port from those parts. It also checks that the address and the
 * TAppInfo credentials are present. CloudServiceConfigured builds on CloudServiceMissing, which
 * reads the settings again on each call, so a change made while running is seen at the next check.
 */
#include "cloud/ServiceAddress.h"

#include <atomic>

#include "base/Config.h"
#include "base/Lib_Log.h"
#include "base/NubiError.h"
#include "cloud/AppInfo.h"

QString TServiceAddress::Base() const {
    if (!IsSet())
        return {};
    // The path keeps its leading "/" and has no trailing one, so it joins the authority directly.
    return (https ? QStringLiteral("https://") : QStringLiteral("http://")) + authority + path;
}

QString TServiceAddress::Url(const QString& rest) const {
    QString tail = rest;
    // Every leading slash is stripped, so both Url("//jobs") and Url("jobs") give Base() +
    // "/jobs".
    while (tail.startsWith(QLatin1Char('/')))
        tail.remove(0, 1);
    return Base() + QLatin1Char('/') + tail;
}

QString TServiceAddress::Host() const {
    // For a bracketed IPv6 address the host keeps its brackets. With no closing bracket the whole
    // authority is taken as the host.
    if (authority.startsWith(QLatin1Char('['))) { // [v6]:port
        const qsizetype close = authority.indexOf(QLatin1Char(']'));
        return close < 0 ? authority : authority.left(close + 1);
    }
    // The last colon separates the port, so "srv:8080" gives the host "srv".
    const qsizetype colon = authority.lastIndexOf(QLatin1Char(':'));
    return colon < 0 ? authority : authority.left(colon);
}

quint16 TServiceAddress::Port() const {
    const QString host = Host();
    // A host as long as the authority means no port was written.
    if (host.size() == authority.size())
        return https ? 443 : 80;
    // Text after the colon. "srv:" gives empty text and "srv:70000" is above 0xFFFF, and both
    // throw.
    const QString text = authority.mid(host.size() + 1);
    bool ok = false;
    const uint port = text.toUInt(&ok);
    if (!ok || port == 0 || port > 0xFFFF)
        throw NubiError(QStringLiteral("'%1' is not a valid integer value").arg(text));
    return static_cast<quint16>(port);
}

TServiceAddress ParseServiceAddress(const QString& configured) {
    TServiceAddress a;
    QString text = configured.trimmed();
    // Without "://" the address keeps https false, so it is plain http.
    const qsizetype scheme = text.indexOf(QLatin1String("://"));
    if (scheme >= 0) {
        const QString name = text.left(scheme).toLower();
        // An unknown scheme returns the default address, whose empty authority makes IsSet()
        // false.
        if (name != QLatin1String("http") && name != QLatin1String("https"))
            return a;
        a.https = name == QLatin1String("https");
        text = text.mid(scheme + 3);
    }
    // Trailing slashes are dropped before splitting, so "srv/api/" gives the authority "srv" and
    // the path "/api".
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    const qsizetype slash = text.indexOf(QLatin1Char('/'));
    a.authority = slash < 0 ? text : text.left(slash);
    a.path = slash < 0 ? QString() : text.mid(slash);
    if (a.authority.isEmpty())
        a.path.clear();
    return a;
}

TServiceAddress CloudServiceAddressParts() {
    return ParseServiceAddress(Setting(Keys::CloudServerAddress));
}

QString CloudServiceMissing() {
    // Each missing item is listed, and the message names the ini file where it belongs.
    QStringList missing;
    if (!CloudServiceAddressParts().IsSet())
        missing << QStringLiteral("[CloudServer] Address");
    const TAppInfo& app = TAppInfo::Instance();
    if (app.AppID().isEmpty())
        missing << QStringLiteral("[Credentials] AppID");
    if (app.Token().isEmpty())
        missing << QStringLiteral("[Credentials] Token");
    if (missing.isEmpty())
        return {};
    return QStringLiteral("云打印服务的地址和凭据未设置（%1）：请在程序目录的 %2 中设置，然后重新启动程序。")
        .arg(missing.join(QStringLiteral("、")), Paths::ProgramIni());
}

bool CloudServiceConfigured() {
    // One line per episode, however many workers ask.
    static std::atomic<bool> s_Said{false};
    const QString missing = CloudServiceMissing();
    if (missing.isEmpty()) {
        s_Said.store(false);
        return true;
    }
    if (!s_Said.exchange(true))
        TLog::Warn(missing);
    return false;
}
