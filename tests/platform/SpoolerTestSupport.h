#pragma once

// Helpers for the spooler tests: a loopback receiver that keeps every stream it gets, and a
// capture of the debug-output channel (stderr).

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryFile>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/Flags.h"

namespace spoolertest {

// Accepts connections on 127.0.0.1 and stores what each sends until it closes its side.
class LoopbackSink {
public:
    // Port 0 lets the system choose; if bind or listen fails, the socket is closed, no thread
    // starts, Listening() is false and Port() stays 0.
    explicit LoopbackSink(int port = 0) {
        m_Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(m_Fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_Fd, 16) != 0) {
            ::close(m_Fd);
            m_Fd = -1;
            return;
        }
        // Reads back the bound address to learn the actual port when 0 was asked for.
        socklen_t len = sizeof a;
        ::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_Port = ntohs(a.sin_port);
        m_Thread = std::thread([this] { Run(); });
    }
    // Run checks m_Stop between 20 ms polls, but it reads an accepted connection with a blocking
    // recv, so destruction waits until that peer closes.
    ~LoopbackSink() {
        m_Stop = true;
        if (m_Thread.joinable())
            m_Thread.join();
        if (m_Fd >= 0)
            ::close(m_Fd);
    }
    bool Listening() const { return m_Fd >= 0; }
    int Port() const { return m_Port; }
    std::vector<QByteArray> Streams() {
        std::lock_guard lock(m_Lock);
        return m_Streams;
    }
    // Polls every 10 ms until at least n streams are stored; returns false after the timeout, 10 s
    // by default.
    bool WaitStreams(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (Streams().size() < n) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // A free loopback port number (bound and released at once).
    static int FreePort() {
        // The probe's destructor closes the socket, so the number is free again but not reserved.
        LoopbackSink probe;
        return probe.Port();
    }

private:
    // Serves one connection at a time: reads until the peer closes or recv fails, then stores the
    // data, including an empty stream.
    void Run() {
        while (!m_Stop) {
            pollfd p{m_Fd, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1)
                continue;
            int c = ::accept4(m_Fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            QByteArray data;
            char buf[65536];
            for (;;) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                data.append(buf, n);
            }
            ::close(c);
            std::lock_guard lock(m_Lock);
            m_Streams.push_back(data);
        }
    }

    int m_Fd = -1;
    int m_Port = 0;
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
    std::mutex m_Lock;
    std::vector<QByteArray> m_Streams;
};

// Turns the debug-output channel on and sends stderr into a file for the life of the object.
class DebugCapture {
public:
    // stderr is flushed before fd 2 is redirected so earlier buffered output does not land in the
    // file; dup keeps the original descriptor for Restore.
    DebugCapture() {
        m_File.open();
        std::fflush(stderr);
        m_Saved = ::dup(2);
        ::dup2(m_File.handle(), 2);
        Flags::SetDebugOutput(true);
    }
    ~DebugCapture() { Restore(); }
    // Flushes first so everything written so far is in the file, then rereads the whole file by
    // name.
    QString Text() {
        std::fflush(stderr);
        QFile f(m_File.fileName());
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    }
    void Restore() {
        // An m_Saved of -1 makes a second call, such as the destructor's after an explicit
        // Restore, do nothing.
        if (m_Saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(m_Saved, 2);
        ::close(m_Saved);
        m_Saved = -1;
        Flags::SetDebugOutput(false);
    }

private:
    QTemporaryFile m_File;
    int m_Saved = -1;
};

// The same size and seed always give the same bytes. Each byte is bits 16 to 23 of a running value
// updated by multiply-and-add, which starts from the seed times a constant.
inline QByteArray Pattern(int size, int seed = 1) {
    QByteArray data(size, '\0');
    unsigned x = static_cast<unsigned>(seed) * 2654435761u;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = static_cast<char>(x >> 16);
    }
    return data;
}

} // namespace spoolertest
