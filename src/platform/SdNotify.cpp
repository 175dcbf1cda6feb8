/*
 * Sends the state text as one datagram to the Unix socket named in NOTIFY_SOCKET. A leading '@'
 * selects the abstract namespace, where the first byte of the address becomes NUL.
 */
#include "platform/SdNotify.h"

#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

bool SdNotify(const QByteArray& state) {
    const QByteArray path = qgetenv("NOTIFY_SOCKET");
    if (path.isEmpty())
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= qsizetype(sizeof addr.sun_path) || (path[0] != '/' && path[0] != '@'))
        return false;
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    if (path[0] == '@')
        addr.sun_path[0] = '\0'; // abstract namespace
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // The length counts only the path bytes, with no trailing NUL; an abstract name is told apart
    // only by this length.
    const auto len = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(path.size()));
    const bool sent = ::sendto(fd, state.constData(), size_t(state.size()), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&addr), len) == state.size();
    ::close(fd);
    return sent;
}
