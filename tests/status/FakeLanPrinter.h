#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Loopback addresses of this test program: 127.77.<n>.<host>, with <n> taken from the process id
// so that test programs running side by side do not share UDP port 10002.
inline QString TestLoopback(int host) {
    return QStringLiteral("127.77.%1.%2").arg(::getpid() % 250 + 1).arg(host);
}

// The tests here choose their discovery addresses through the settings; an override that the
// whole test run may set is put aside while one of them runs.
class LanOverridesCleared {
public:
    LanOverridesCleared()
        : m_Targets(qgetenv("NUBISCOPE_LAN_TARGETS")), m_Bind(qgetenv("NUBISCOPE_LAN_BIND")) {
        qunsetenv("NUBISCOPE_LAN_TARGETS");
        qunsetenv("NUBISCOPE_LAN_BIND");
    }
    ~LanOverridesCleared() {
        if (!m_Targets.isEmpty())
            qputenv("NUBISCOPE_LAN_TARGETS", m_Targets);
        if (!m_Bind.isEmpty())
            qputenv("NUBISCOPE_LAN_BIND", m_Bind);
    }

private:
    QByteArray m_Targets, m_Bind;
};

// A printer on the LAN as the discovery protocol sees it: a UDP socket on <address>:<port> that
// records every datagram and answers requests with a JSON text (when it has one).
class FakeLanPrinter {
public:
    FakeLanPrinter(const QString& address, quint16 port = 10002) : m_Address(address) {
        m_Socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address.toLatin1().constData(), &a.sin_addr);
        m_Bound = ::bind(m_Socket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        m_Thread = std::thread([this] { Run(); });
    }
    ~FakeLanPrinter() {
        m_Stop = true;
        ::shutdown(m_Socket, SHUT_RDWR);
        m_Thread.join();
        ::close(m_Socket);
    }

    bool Bound() const { return m_Bound; }
    QString Address() const { return m_Address; }

    // The JSON text of the answer ("" = stay silent).
    void SetAnswer(const QString& json) {
        std::lock_guard lock(m_Mutex);
        m_Answer = json;
    }
    // Answer as a printer with SN, pstatus and model; `ip` is the address it names.
    void SetPrinter(const QString& sn, int pstatus, const QString& ip,
                    const QString& model = QStringLiteral("M1")) {
        SetAnswer(QStringLiteral(R"({"tp":9001,"did":"%1","pstatus":%2,"mdl":"%3","ip":"%4"})")
                      .arg(sn)
                      .arg(pstatus)
                      .arg(model, ip));
    }
    std::vector<QByteArray> Requests() {
        std::lock_guard lock(m_Mutex);
        return m_Requests;
    }
    // Sends one datagram from this socket to address:port.
    void SendTo(const QString& address, quint16 port, const QByteArray& data) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, address.toLatin1().constData(), &to.sin_addr);
        ::sendto(m_Socket, data.constData(), size_t(data.size()), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
    }
    static QByteArray AnswerDatagram(const QString& json) {
        QByteArray d("\xBC\x01\x00\x00\x00\x00", 6);
        return d + json.toUtf8();
    }

private:
    void Run() {
        char buf[2048];
        while (!m_Stop) {
            pollfd p{m_Socket, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                ::recvfrom(m_Socket, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0)
                continue;
            // The answer's text is only touched under the lock: a copy dropped after it would
            // release Qt's shared text outside any order the sanitizer can see.
            QByteArray d;
            {
                std::lock_guard lock(m_Mutex);
                m_Requests.emplace_back(buf, int(n));
                if (!m_Answer.isEmpty())
                    d = AnswerDatagram(m_Answer);
            }
            if (!d.isEmpty()) {
                ::sendto(m_Socket, d.constData(), size_t(d.size()), 0, reinterpret_cast<sockaddr*>(&from),
                         len);
            }
        }
    }

    QString m_Address;
    int m_Socket = -1;
    bool m_Bound = false;
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
    std::mutex m_Mutex;
    QString m_Answer;
    std::vector<QByteArray> m_Requests;
};
