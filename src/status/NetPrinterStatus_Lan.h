#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "domain/PrinterInfo.h"
#include "domain/ServerResult.h"

// Called for the awaited printer when its answer arrives (on the receiver thread).
using TOnFoundDevice = std::function<void(void* Sender, TTPrinterInfo& pinfo)>;

class TLanEndpoint;

// LAN side of the printer status: the discovery request on UDP port 10002, sent to one address
// or to every local network, and the answers of the printers. Printers answer to port 10002,
// so every object of the process shares one socket on it: its receiver thread hands every
// answer to every live object, and each keeps its own list and awaited printer. The LAN poller
// and a search window can so ask at the same time without taking each other's answers. A
// status query (which waits for its answer) may run on any thread but the receiver's.
class TNetPrinterStatus_Lan {
public:
    static constexpr quint16 kPort = 10002;
    // An awaited SN containing this reads as a normal printer at 127.0.0.1 without any datagram.
    static constexpr const char* kSimulationSN = "19000002";

    // The first object of the process binds UDP port 10002 on [Setting] LanDiscoveryBindAddress
    // (every local address when empty; the environment variable NUBISCOPE_LAN_BIND overrides it)
    // and starts the receiver thread; later ones join it, and the last one closes it. A port
    // that cannot be bound is logged; requests then go out but no answer is seen.
    TNetPrinterStatus_Lan();
    ~TNetPrinterStatus_Lan();
    TNetPrinterStatus_Lan(const TNetPrinterStatus_Lan&) = delete;
    TNetPrinterStatus_Lan& operator=(const TNetPrinterStatus_Lan&) = delete;

    bool Bound() const;

    void SearchPrinter(const QString& SN, const QString& IP);
    void SearchPrinter(const QString& SN, const QString& IP, TOnFoundDevice OnFoundDevice);
    void GetSearchResult(std::vector<TTPrinterInfo>& PrinterList) const;
    bool ExistDevice(TTPrinterInfo& pinfo) const;
    // LAN status of one printer: asks IP (or broadcasts when empty) and waits up to 2 s, then
    // broadcasts and waits up to 2 s more. True when the printer answered; `ret` then holds 200
    // and its LAN status code and text, and IP its address.
    bool QueryPrinterStatus(const QString& SN, QString& IP, TTServerResult& ret);

    // Request datagram for an SN; empty when the SN does not fit into 64 bytes.
    static QByteArray RequestDatagram(const QString& SN);
    // Reads an answer datagram; false for anything that is not a discovery answer.
    static bool ParseAnswer(const QByteArray& datagram, quint16 sourcePort, const QString& sender,
                            TTPrinterInfo& entry);
    // Where a request without an address goes: NUBISCOPE_LAN_TARGETS or [Setting]
    // LanDiscoveryTargets when set, otherwise the broadcast address of every local IPv4 interface.
    static QStringList BroadcastTargets();

private:
    friend class TLanEndpoint;
    void Prepare(const QString& SN, const QString& IP, TOnFoundDevice OnFoundDevice);
    void Send(const QString& IP);
    void OnAnswer(const QByteArray& datagram, quint16 sourcePort, const QString& sender);

    std::shared_ptr<TLanEndpoint> m_Endpoint;

    mutable std::mutex m_Mutex; // everything below
    QByteArray m_buf;
    std::vector<TTPrinterInfo> m_PrinterInfoList;
    TOnFoundDevice m_OnFoundDevice;
    TTPrinterInfo m_jmp; // the awaited printer
    bool m_Answered = false;
    std::condition_variable m_hEvent;
};
