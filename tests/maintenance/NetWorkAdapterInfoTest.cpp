/*
 * Checks how network adapters are described, listed and reduced to one machine identity.
 * Lib_ChooseAMAC is fed hand-made lists built by Adapter. Lib_AdapterDescription reads a fake
 * sysfs tree built in a temporary folder. The listing test runs on the real machine and is skipped
 * if the listing throws.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "maintenance/Lib_NetWorkAdapterInfo.h"

namespace {

// Sets only the description and the address, the two fields these rows vary.
TNetWorkAdapterInfo Adapter(const char* description, const char* mac) {
    TNetWorkAdapterInfo a;
    a.AdapterName = QString::fromLatin1(description);
    a.MacAddress = QString::fromLatin1(mac);
    return a;
}

// The rows show the rule. The first adapter is taken unless it is named wireless, virtual or
// VMware, in any case, without also naming PCI; VIRTIO does not count as virtual. The identity is
// that adapter's address without dashes, and it is empty when no adapter qualifies.
TEST(AdapterChoice, PrefersWiredAndPassesOverWirelessAndVirtual) {
    struct Row {
        const char* name;
        TNetWorkAdapterList list;
        const char* identity;
    } rows[] = {
        {"wireless before a PCIe card",
         {Adapter("Wireless USB network adapter", "00-00-00-00-00-01"),
          Adapter("Fast PCIe Ethernet", "00-00-00-00-00-02")},
         "000000000002"},
        {"wireless on PCI is chosen",
         {Adapter("Wireless PCI network adapter", "00-00-00-00-00-03")},
         "000000000003"},
        {"a brand name without any of the words",
         {Adapter("Acme AX200", "00-00-00-00-00-04"), Adapter("PCI network adapter", "00-00-00-00-00-05")},
         "000000000004"},
        {"virtual and VMware in any case",
         {Adapter("virtual network adapter", "00-00-00-00-00-06"), Adapter("VmWare NAT", "00-00-00-00-00-07"),
          Adapter("VIRTIO network adapter", "0A-0B-0C-0D-0E-0F")},
         "0A0B0C0D0E0F"},
        {"virtual with PCI", {Adapter("Virtual PCI bridge", "00-00-00-00-00-08")}, "000000000008"},
        {"only wireless and virtual",
         {Adapter("Wireless network adapter", "00-00-00-00-00-09"),
          Adapter("Virtual network adapter", "00-00-00-00-00-10")},
         ""},
        {"no adapter", {}, ""},
    };
    for (const Row& r : rows)
        EXPECT_EQ(Lib_ChooseAMAC(r.list), QString::fromLatin1(r.identity)) << r.name;
}

TEST(AdapterChoice, MacText) {
    const unsigned char mac[] = {0x00, 0x1a, 0x0a, 0xff, 0x10, 0x9b};
    // Two upper-case hex digits per byte joined by dashes, so six bytes give 17 characters and
    // zero bytes give an empty string.
    EXPECT_EQ(MACToStr(mac, 6), QStringLiteral("00-1A-0A-FF-10-9B"));
    EXPECT_EQ(MACToStr(mac, 6).size(), 17);
    EXPECT_EQ(MACToStr(mac, 0), QString());
    EXPECT_EQ(Lib_ChooseAMAC({Adapter("PCI network adapter", "00-1A-0A-FF-10-9B")}),
              QStringLiteral("001A0AFF109B"));
}

// A made-up /sys/class/net: a PCI card, a wireless USB stick and a bridge under devices/virtual.
TEST(AdapterDescription, NamesBusWirelessAndVirtual) {
    QTemporaryDir root;
    const QString base = root.path();
    QDir().mkpath(base + QStringLiteral("/bus/pci"));
    QDir().mkpath(base + QStringLiteral("/bus/usb"));
    // Each device gets a subsystem link to its bus, a net entry with a device link back, an
    // optional wireless folder, and a class/net link to the net entry.
    auto device = [&](const QString& name, const QString& bus, bool wireless) {
        const QString dev = base + QStringLiteral("/devices/") + name;
        QDir().mkpath(dev + QStringLiteral("/net/") + name);
        QFile::link(base + QStringLiteral("/bus/") + bus, dev + QStringLiteral("/subsystem"));
        QFile::link(dev, dev + QStringLiteral("/net/") + name + QStringLiteral("/device"));
        if (wireless)
            QDir().mkpath(dev + QStringLiteral("/net/") + name + QStringLiteral("/wireless"));
        QDir().mkpath(base + QStringLiteral("/class/net"));
        QFile::link(dev + QStringLiteral("/net/") + name, base + QStringLiteral("/class/net/") + name);
    };
    device(QStringLiteral("enp3s0"), QStringLiteral("pci"), false);
    device(QStringLiteral("wlx00"), QStringLiteral("usb"), true);
    // The bridge lives under devices/virtual and has no subsystem link.
    QDir().mkpath(base + QStringLiteral("/devices/virtual/net/br0"));
    QFile::link(base + QStringLiteral("/devices/virtual/net/br0"), base + QStringLiteral("/class/net/br0"));

    const QString classNet = base + QStringLiteral("/class/net");
    // The bus, the wireless folder and a path under devices/virtual each show up in the
    // description.
    EXPECT_EQ(Lib_AdapterDescription(classNet, QStringLiteral("enp3s0")),
              QStringLiteral("PCI network adapter"));
    EXPECT_EQ(Lib_AdapterDescription(classNet, QStringLiteral("wlx00")),
              QStringLiteral("Wireless USB network adapter"));
    EXPECT_EQ(Lib_AdapterDescription(classNet, QStringLiteral("br0")),
              QStringLiteral("Virtual network adapter"));
}

TEST(AdapterListing, ListsThisMachineWithoutLoopback) {
    TNetWorkAdapterList list;
    try {
        Lib_GetNetWorkAdapterInfo(list);
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no adapter with a hardware address here: " << e.what();
    }
    for (size_t i = 0; i < list.size(); ++i) {
        // Indexes count from 1 in list order, and loopback is left out.
        EXPECT_EQ(list[i].Index, static_cast<int>(i) + 1);
        EXPECT_NE(list[i].InterfaceName, QStringLiteral("lo"));
        // 17 characters, the dash-separated form MACToStr writes.
        EXPECT_EQ(list[i].MacAddress.size(), 17) << list[i].MacAddress.toStdString();
        EXPECT_FALSE(list[i].AdapterName.isEmpty());
    }
    // The identity follows the rule on the same list and never throws.
    EXPECT_EQ(Lib_GetAMAC(), Lib_ChooseAMAC(list));
}

} // namespace
