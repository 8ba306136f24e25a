/*
 * Gets loopback ports from the kernel by binding to port 0 and reading the chosen number back. One
 * function keeps its socket open to hold the port; the other closes every socket before it
 * returns, so its port is free only at that moment and should be used soon.
 */
#include "loopbackport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace benchsupport {

namespace {

// Binds a new socket of `type` to `port` on loopback; the descriptor, or -1.
// A machine without ::1 counts as bound, with no descriptor to close (-2).
int bindLoopback(int family, int type, int port)
{
    const int fd = socket(family, type | SOCK_CLOEXEC, 0);
    // A kernel without IPv6 fails here already, which counts as no ::1 and not as a taken port.
    if (fd < 0)
        return family == AF_INET6 ? -2 : -1;
    int bound = -1;
    if (family == AF_INET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    } else {
        const int only = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        if (bound != 0 && errno == EADDRNOTAVAIL) {
            close(fd);
            return -2;
        }
    }
    if (bound != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int portOf(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

} // namespace

int refusingPort()
{
    const int fd = bindLoopback(AF_INET, SOCK_STREAM, 0);
    const int port = fd < 0 ? 0 : portOf(fd);
    return port > 0 ? port : 9; // discard: nothing listens there on this machine
}

int freePortForBoth()
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int first = bindLoopback(AF_INET, SOCK_STREAM, 0);
        const int port = first < 0 ? 0 : portOf(first);
        // When the first bind failed, port is 0 and these binds get ports of their own, but the
        // test below still rejects the attempt.
        const int others[] = {bindLoopback(AF_INET, SOCK_DGRAM, port),
                              bindLoopback(AF_INET6, SOCK_STREAM, port),
                              bindLoopback(AF_INET6, SOCK_DGRAM, port)};
        bool free = port > 0;
        for (const int fd : others) {
            // Only -1 means taken. The loop runs on after a failure so that each open descriptor
            // is closed.
            free = free && fd != -1;
            if (fd >= 0)
                close(fd);
        }
        // Held until the other three were tried, so nobody takes the TCP port in between.
        if (first >= 0)
            close(first);
        if (free)
            return port;
    }
    return 0;
}

} // namespace benchsupport
