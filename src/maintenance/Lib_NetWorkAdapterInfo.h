#pragma once

#include <vector>

#include <QString>

// One network adapter as the machine identity needs it.
struct TNetWorkAdapterInfo {
    int Index = 0;         // running number in the list, from 1
    QString AdapterName;   // description: bus, wireless and virtual as the kernel tells
    QString IPAddress;     // first IPv4 address
    QString Subnetmask;    // its mask
    QString Gateway;       // first default gateway of the adapter
    QString MacAddress;    // "00-1A-2B-3C-4D-5E"
    bool DHCP = false;     // the kernel does not record where an address came from: always false
    QString DHCPServer;    // likewise unknown: empty
    QString InterfaceName; // the kernel's name of the adapter ("eth0")
};
using TNetWorkAdapterList = std::vector<TNetWorkAdapterInfo>;

// Replaces the list's entries with one entry per adapter that has a hardware address, in the
// kernel's order. Throws NubiError with the system's message when the adapters cannot be
// listed or there is none.
void Lib_GetNetWorkAdapterInfo(TNetWorkAdapterList& list);

// The machine identity: the chosen adapter's address without "-"; empty when none is chosen.
// Never throws.
QString Lib_GetAMAC();

// The choice rule on a given list: the first adapter whose upper-cased description contains
// "PCI", or none of "WIRELESS", "VMWARE" and "VIRTUAL".
QString Lib_ChooseAMAC(const TNetWorkAdapterList& list);

// Bytes as upper-case hexadecimal pairs joined by "-"; empty for no bytes.
QString MACToStr(const unsigned char* bytes, int count);

// Description of an adapter from what sysfs tells about it (used by the listing; separate so
// that it can be tested on a made-up folder tree). `sysClassNet` is normally /sys/class/net.
QString Lib_AdapterDescription(const QString& sysClassNet, const QString& name);
