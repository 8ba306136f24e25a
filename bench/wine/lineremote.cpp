/*
 * Connects out to a loopback port and answers calls in a blocking loop on the caller's thread.
 * Received bytes gather in one buffer, each complete line is split into words, and its answer is
 * sent before the next line is taken, so answers keep the order of the calls.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "lineremote.h"

#include <cstdlib>

namespace lineremote {

long long clockNs()
{
    static const long long frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    // Whole seconds and the remainder are scaled apart, since ticks times 1000000000 would soon
    // overflow 64 bits. At 10000000 ticks a second, 25000003 ticks give 2000000000 + 500000300 ns.
    return now.QuadPart / frequency * 1000000000LL +
           now.QuadPart % frequency * 1000000000LL / frequency;
}

namespace {

// Yields at least one word, even for an empty line, so call[0] is always there; two tabs in a row
// give an empty word between them.
Call split(const std::string &line)
{
    Call call;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        call.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos)
            return call;
        start = tab + 1;
    }
}

bool sendAll(SOCKET socket, const std::string &text)
{
    for (size_t sent = 0; sent < text.size();) {
        // May take only part of the text, hence the loop.
        const int n = send(socket, text.data() + sent, static_cast<int>(text.size() - sent), 0);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

int serve(const char *port, const std::function<std::string(const Call &)> &answer)
{
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return 2;
    const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(std::atoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket == INVALID_SOCKET ||
        connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return 2;
    // Answers are single small lines: send each at once.
    const BOOL noDelay = TRUE;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&noDelay),
               sizeof noDelay);
    std::string pending;
    char buffer[4096];
    for (;;) {
        const int got = recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0)
            return 0;
        pending.append(buffer, static_cast<size_t>(got));
        size_t end;
        // One recv can bring several lines or a piece of one; an unfinished tail waits in pending.
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const Call call = split(line);
            if (call[0] == "quit")
                return 0;
            const std::string reply = call[0] == "clock" ? std::to_string(clockNs()) : answer(call);
            if (!sendAll(socket, reply + '\n'))
                return 0;
        }
    }
}

} // namespace lineremote
