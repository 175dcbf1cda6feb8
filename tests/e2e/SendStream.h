#pragma once

#include <cerrno>

#include <QByteArray>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace e2etest {

enum class Answer { Receipt, Refused, NoConnection };

// One stream the way a spooler sends it: connect, everything, end our side, wait for the answer.
// Only an orderly close is a receipt; a reset means the daemon did not take the job.
inline Answer SendStream(int port, const QByteArray& data) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return Answer::NoConnection;
    }
    bool sent = true;
    for (qsizetype off = 0; sent && off < data.size();) {
        const ssize_t n = ::send(fd, data.constData() + off, size_t(data.size() - off), MSG_NOSIGNAL);
        sent = n > 0;
        off += sent ? n : 0;
    }
    Answer answer = Answer::Refused;
    if (sent && ::shutdown(fd, SHUT_WR) == 0) {
        char c;
        ssize_t n;
        while ((n = ::recv(fd, &c, 1, 0)) < 0 && errno == EINTR) {
        }
        if (n == 0)
            answer = Answer::Receipt;
    }
    ::close(fd);
    return answer;
}

} // namespace e2etest
