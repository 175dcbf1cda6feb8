/*
 * Lists the machine's network adapters and derives the machine identity from them.
 * Lib_GetNetWorkAdapterInfo groups the addresses from getifaddrs by interface index, takes default
 * gateways from /proc/net/route and builds each description from sysfs through
 * Lib_AdapterDescription. Lib_ChooseAMAC applies the choice rule to such a list. Lib_GetAMAC joins
 * the two and turns any failure into an empty identity.
 */
#include "maintenance/Lib_NetWorkAdapterInfo.h"

#include <cerrno>
#include <cstring>
#include <map>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include "base/NubiError.h"

namespace {

QString Ipv4(const sockaddr* sa) {
    // A missing or non-IPv4 address, such as an absent netmask, gives an empty text.
    if (!sa || sa->sa_family != AF_INET)
        return {};
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
    return QString::fromLatin1(text);
}

// Default gateways by interface from the kernel's routing table.
std::map<QString, QString> DefaultGateways() {
    std::map<QString, QString> gateways;
    QFile f(QStringLiteral("/proc/net/route"));
    if (!f.open(QIODevice::ReadOnly))
        return gateways;
    f.readLine(); // header
    while (!f.atEnd()) {
        const QStringList cols =
            QString::fromLatin1(f.readLine()).split(QLatin1Char('\t'), Qt::SkipEmptyParts);
        // The columns are interface, destination and gateway; a destination of all zeros marks a
        // default route.
        if (cols.size() < 3 || cols[1] != QLatin1String("00000000"))
            continue;
        bool ok = false;
        const quint32 gw = cols[2].toUInt(&ok, 16); // network byte order, written as a host number
        // A zero gateway is skipped, and only the first default route of each interface is kept.
        if (!ok || gw == 0 || gateways.count(cols[0]))
            continue;
        in_addr addr;
        // The value is stored without a byte-order conversion, as the comment above explains.
        addr.s_addr = gw;
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &addr, text, sizeof text);
        gateways[cols[0]] = QString::fromLatin1(text);
    }
    return gateways;
}

} // namespace

QString MACToStr(const unsigned char* bytes, int count) {
    QStringList parts;
    for (int i = 0; i < count; ++i)
        parts << QStringLiteral("%1").arg(bytes[i], 2, 16, QLatin1Char('0')).toUpper();
    return parts.join(QLatin1Char('-'));
}

QString Lib_AdapterDescription(const QString& sysClassNet, const QString& name) {
    const QString dir = sysClassNet + QLatin1Char('/') + name;
    QStringList words;
    // Either sysfs entry marks the adapter as wireless.
    if (QFileInfo::exists(dir + QStringLiteral("/wireless")) ||
        QFileInfo::exists(dir + QStringLiteral("/phy80211")))
        words << QStringLiteral("Wireless");
    // The bus the device sits on (pci, usb, virtio, ...), when it is a device at all.
    const QString subsystem = QFileInfo(dir + QStringLiteral("/device/subsystem")).symLinkTarget();
    if (!subsystem.isEmpty())
        words << QFileInfo(subsystem).fileName().toUpper();
    // The canonical path resolves the /sys/class/net link, so a virtual device shows its real
    // place under /devices/virtual/. Results look like "PCI network adapter", "Wireless USB
    // network adapter" or "Virtual network adapter".
    const QString real = QFileInfo(dir).canonicalFilePath();
    if (real.contains(QStringLiteral("/devices/virtual/")))
        words << QStringLiteral("Virtual");
    words << QStringLiteral("network adapter");
    return words.join(QLatin1Char(' '));
}

void Lib_GetNetWorkAdapterInfo(TNetWorkAdapterList& list) {
    list.clear();
    ifaddrs* addrs = nullptr;
    if (getifaddrs(&addrs) != 0)
        throw NubiError(QString::fromLocal8Bit(std::strerror(errno)));

    struct Found {
        QString mac;
        QString ip, mask;
    };
    // Keyed by interface index, so the walk below follows the kernel's order whatever order
    // getifaddrs returns.
    std::map<unsigned, std::pair<QString, Found>> byIndex; // kernel order
    for (ifaddrs* a = addrs; a; a = a->ifa_next) {
        if (!a->ifa_name || !a->ifa_addr || (a->ifa_flags & IFF_LOOPBACK))
            continue;
        const unsigned index = if_nametoindex(a->ifa_name);
        if (index == 0)
            continue;
        // The first address seen for an interface creates its entry.
        auto& entry = byIndex[index];
        entry.first = QString::fromLocal8Bit(a->ifa_name);
        if (a->ifa_addr->sa_family == AF_PACKET) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
            if (ll->sll_halen > 0)
                entry.second.mac = MACToStr(ll->sll_addr, ll->sll_halen);
        } else if (a->ifa_addr->sa_family == AF_INET && entry.second.ip.isEmpty()) {
            entry.second.ip = Ipv4(a->ifa_addr);
            entry.second.mask = Ipv4(a->ifa_netmask);
        }
    }
    // Every name and address has been copied into QStrings, so the list can be freed before use.
    freeifaddrs(addrs);

    const std::map<QString, QString> gateways = DefaultGateways();
    const QString sysClassNet = QStringLiteral("/sys/class/net");
    for (const auto& [index, entry] : byIndex) {
        const Found& f = entry.second;
        if (f.mac.isEmpty() || f.mac == QStringLiteral("00-00-00-00-00-00"))
            continue; // tunnels and the like have no hardware address
        TNetWorkAdapterInfo info;
        // Index counts only the kept adapters, so it runs 1, 2, 3 even when interfaces in between
        // were skipped.
        info.Index = static_cast<int>(list.size()) + 1;
        info.InterfaceName = entry.first;
        info.AdapterName = Lib_AdapterDescription(sysClassNet, entry.first);
        info.IPAddress = f.ip;
        info.Subnetmask = f.mask;
        const auto gw = gateways.find(entry.first);
        if (gw != gateways.end())
            info.Gateway = gw->second;
        info.MacAddress = f.mac;
        list.push_back(info);
    }
    // With no adapter left, the system's text for ENODEV is thrown.
    if (list.empty())
        throw NubiError(QString::fromLocal8Bit(std::strerror(ENODEV)));
}

QString Lib_ChooseAMAC(const TNetWorkAdapterList& list) {
    for (const TNetWorkAdapterInfo& a : list) {
        const QString d = a.AdapterName.toUpper();
        // PCI wins over the exclusions: "WIRELESS PCI NETWORK ADAPTER" is chosen, and so is "USB
        // NETWORK ADAPTER", while "VIRTUAL NETWORK ADAPTER" is skipped.
        const bool chosen = d.contains(QStringLiteral("PCI")) ||
                            (!d.contains(QStringLiteral("WIRELESS")) &&
                             !d.contains(QStringLiteral("VMWARE")) && !d.contains(QStringLiteral("VIRTUAL")));
        if (chosen)
            return QString(a.MacAddress).remove(QLatin1Char('-'));
    }
    return {};
}

QString Lib_GetAMAC() {
    TNetWorkAdapterList list;
    try {
        Lib_GetNetWorkAdapterInfo(list);
    } catch (...) {
        // Any failure leaves the list empty, so the choice below returns an empty identity.
        list.clear();
    }
    return Lib_ChooseAMAC(list);
}
