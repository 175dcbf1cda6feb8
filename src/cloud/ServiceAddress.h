#pragma once

#include <QString>

// A server address as the settings hold it: "[http://|https://]host[:port][/path]". Without a
// scheme it is plain http; a configured https holds for every call made with the address,
// fallbacks included.
struct TServiceAddress {
    bool https = false;
    QString authority; // host[:port] as configured
    QString path;      // what follows the authority, without trailing "/"; may be empty

    bool IsSet() const { return !authority.isEmpty(); }
    // "http(s)://" + authority + path; empty when the address is not set.
    QString Base() const;
    // The base joined with `rest` by exactly one "/".
    QString Url(const QString& rest) const;
    // The port of the authority, or the scheme's own (80, 443) when it names none. Throws
    // NubiError on a port that is not a number.
    quint16 Port() const;
    QString Host() const;
};

// Reads a configured address. An unknown scheme ("ftp://…") leaves it unset.
TServiceAddress ParseServiceAddress(const QString& configured);

// [CloudServer] Address.
TServiceAddress CloudServiceAddressParts();

// Whether the cloud service's address and credentials are set. While they are not, no call is
// made to the service; the first check of such an episode says so in the log, with where to
// set them.
bool CloudServiceConfigured();
// Why the cloud service is not usable, for status displays; empty when it is configured.
QString CloudServiceMissing();
