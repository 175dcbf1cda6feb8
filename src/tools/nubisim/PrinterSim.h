#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SimState.h"

// The printer half of the simulator: printers on loopback addresses that answer the LAN
// discovery datagram on UDP 10002 of their address and take raw print data on TCP 19100 and
// 9100 of that address, keeping every connection's bytes for the tests.
namespace nubisim {

struct LanPrinterOptions {
    std::string sn;
    std::string model = "SimPrinter";
    std::string address; // in 127.0.0.0/8
    int pstatus = 0;     // -1 no printer, 0 normal, 1 busy, 2 cover open or paper out

    // "SN,MODEL,ADDRESS[,PSTATUS]"; false with the reason in `error`.
    static bool Parse(const std::string& text, LanPrinterOptions& out, std::string& error);
    static LanPrinterOptions FromJson(const json& j);
};

// How one sink treats its connections.
struct SinkBehaviour {
    enum class Mode { Accept, Refuse, Close, Slow };
    Mode mode = Mode::Accept;
    long long closeAfter = 0; // Close: bytes read before the sink closes the connection
    int readBytes = 512;      // Slow: bytes taken per read ...
    int readIntervalMs = 10;  // ... and the pause between two reads

    static bool ModeFromText(const std::string& text, Mode& mode);
    static std::string ModeText(Mode mode);
};

class PrinterSim {
public:
    static constexpr int kDiscoveryPort = 10002;
    static constexpr int kRawPort = 19100;
    static constexpr int kFallbackPort = 9100;

    explicit PrinterSim(SimState& state);
    ~PrinterSim();
    PrinterSim(const PrinterSim&) = delete;
    PrinterSim& operator=(const PrinterSim&) = delete;

    // Binds the printer's sockets; false with the reason when an address is not loopback, the
    // SN is taken, or a port cannot be bound.
    bool Add(const LanPrinterOptions& options, std::string& error);
    // The control calls under /_sim/printer/...; install before any catch-all route.
    void Install(httplib::Server& server);
    void Stop();

private:
    struct Connection;
    struct Sink;
    struct Printer;

    void Run();
    // Applies a wanted reset and the wanted sink modes (loop thread, lock held).
    void ApplyModes();
    void Accept(Printer& p, Sink& sink);
    void Read(Connection& c);
    void Discovery(Printer& p);
    void Wake();
    // Makes the loop apply changes and waits until it has, so a control call's effect is in
    // place when its answer arrives.
    void Sync(std::unique_lock<std::mutex>& lock);
    Printer* Find(const std::string& sn);
    json Describe(const Printer& p) const;
    json ConnectionsOf(const std::string& sn, int port, bool withData) const;
    void ResetState();

    SimState& m_State;
    mutable std::mutex m_Lock; // everything below
    std::condition_variable m_Applied;
    unsigned long m_Generation = 0, m_AppliedGeneration = 0;
    std::vector<std::unique_ptr<Printer>> m_Printers;
    std::vector<std::unique_ptr<Connection>> m_Connections;
    int m_NextSeq = 1;
    bool m_Stopping = false;
    bool m_ResetWanted = false;
    std::mutex m_StopLock; // Stop may come from the signal thread and from the destructor
    int m_WakeFd = -1;
    std::thread m_Thread;
};

} // namespace nubisim
