#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <QObject>
#include <QString>
#include <QTimer>

class IPrinterRegistry;
class TJobManager;
class INotifier;

// The loopback listener that receives print streams from the spooler: one binding on
// 127.0.0.1 per printer slot (9101 .. 9100 + slots), one thread per connection. Each stream
// is written to disk while it arrives and becomes a job file and a job record once the peer
// has closed. Binding is done by the port timer, which retries until it succeeds.
//
// Lives on the main thread; the connection threads reach it only through the job manager's
// locked admission and through posted main-thread calls.
class TPrintDataReceiver : public QObject {
public:
    TPrintDataReceiver(IPrinterRegistry& service, TJobManager& jobs, INotifier& notifier);
    // Stops listening and ends the connections still running; a stream cut off this way is
    // discarded (the spooler sends it again) rather than printed half.
    ~TPrintDataReceiver() override;

    // Starts the port timer (the start-up step does this once the data-transfer flag is open).
    void EnablePortTimer();
    // The "重启数据网口监控" command: close and reopen the listener.
    void Restart();

    // True once every binding listens; until then the port timer retries the others while the
    // bound ones serve.
    bool Active() const;
    std::vector<int> ListeningPorts() const;
    bool PortTimerActive() const { return m_PortTimer.isActive(); }
    std::vector<int> Ports() const;

    // Called on the main thread after every successful bind (the tray program clears its
    // error label there).
    std::function<void()> AfterBind;

    // Connections being served now (at most a fixed bound; a new one takes the place of the
    // one silent longest). A connection silent for a minute (scaled) is closed unstored.
    size_t ConnectionCount();

private:
    struct Connection;

    void OnPortTimer();
    void OnAfterBind();
    void Activate(); // throws NubiError naming the endpoint that failed
    void Deactivate();
    void StopAcceptLoop(); // with m_csListener held
    void AcceptLoop();
    void ReapFinished();
    // At the connection cap: the connection silent longest is closed, unstored, for a new one.
    void EvictIdlest();
    bool EvictionPending();
    void Serve(Connection& c);
    // Moves a completely received stream to its job file and hands the job over; true once
    // the job file and the saved list hold it.
    bool Store(const QString& partFile, int port);
    // Closes the connection: an orderly close when the stream is `delivered`, else a reset.
    void Finish(Connection& c, bool delivered);
    void PostBalloon(const QString& title, const QString& text);
    QString NewPartFile(int port);

    IPrinterRegistry& m_Service;
    TJobManager& m_Jobs;
    INotifier& m_Notifier;
    QTimer m_PortTimer;
    std::vector<int> m_Ports;

    // Listening state; connection threads may deactivate while the main thread activates.
    mutable std::mutex m_csListener;
    bool m_Active = false;
    std::vector<int> m_ListenFds;
    std::vector<int> m_BoundPorts; // the port of each listening socket
    int m_WakeFd = -1;
    std::thread m_AcceptThread;

    std::mutex m_csConnections;
    std::list<std::unique_ptr<Connection>> m_Connections;
    std::atomic<bool> m_Stopping{false};

    // Consecutive connections that delivered nothing; an exact count is not needed. Only those
    // of the current listener count: it starts again from 0 once the listener is reopened.
    std::atomic<int> m_ZeroDataCount{0};
    std::atomic<unsigned> m_Generation{0}; // bumped whenever the listener closes
    std::atomic<unsigned> m_PartCounter{0};
};
