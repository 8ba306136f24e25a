// Request to sound, from outside: one Tambrel on a private X server and a
// private PulseAudio server, then a private PipeWire stack, its button 101
// sounded four ways in turn: a click (press, 60 ms, release; dated from the
// release, as the button acts on it), an HTTP request on a connection of its
// own, as a deck sends one per press (dated from the connect), the same request
// on one kept-alive connection (dated from the send), and an OSC datagram from
// one socket (dated from the send). Sound is dated by its arrival at the
// default sink's monitor, read in 0.5 ms fragments. The paths take turns
// trial by trial, the order turning each time, so a slow spell of the machine
// falls on all of them. Goal: each request path's p50 and p95 no more than
// 1 ms above the click's in the same run, nothing missed.
// Usage: bench_control [pulseaudio|pipewire]
#include "audioserver.h"
#include "benchutil.h"
#include "loopbackport.h"
#include "onsetlistener.h"
#include "privatedesktop.h"
#include "soundwriter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using benchsupport::OnsetListener;
using Clock = OnsetListener::Clock;

constexpr int kTrials = 40; // per path
constexpr int kHoldMs = 60; // press to release, as a person clicks
constexpr double kToneSeconds = 0.2;
constexpr double kGoalMs = 1.0;
const auto failedAt = Clock::time_point::min();

void sleepMs(int ms)
{
    QThread::msleep(static_cast<unsigned long>(ms));
}

// A TCP connection to the control, or -1; answers wait at most a second.
int connectTo(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const timeval wait{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string &bytes)
{
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The status of the answer read from `fd` up to the end of its headers; 0 when
// none came. A body (the catalogue's) is left unread: the status is enough.
int readStatus(int fd)
{
    std::string answer;
    char buffer[4096];
    while (answer.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        answer.append(buffer, static_cast<size_t>(got));
    }
    int status = 0;
    return std::sscanf(answer.c_str(), "HTTP/1.%*d %d", &status) == 1 ? status : 0;
}

std::string httpRequest(const char *path, int port, bool keepAlive)
{
    return std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           (keepAlive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
}

// Asks for the catalogue until the control answers 200, for up to `seconds`.
bool waitForControl(int port, int seconds)
{
    for (int i = 0; i < seconds * 10; ++i) {
        const int fd = connectTo(port);
        const int status =
            fd >= 0 && sendAll(fd, httpRequest("/sounds", port, false)) ? readStatus(fd) : 0;
        if (fd >= 0)
            close(fd);
        if (status == 200)
            return true;
        sleepMs(100);
    }
    return false;
}

// "/tambrel/play" with one int32, as OSC lays it out: strings padded with
// NULs to four bytes, the integer big-endian.
std::vector<char> oscPlay(int number)
{
    std::vector<char> packet(24, '\0');
    std::memcpy(packet.data(), "/tambrel/play", 13);
    std::memcpy(packet.data() + 16, ",i", 2);
    const uint32_t value = htonl(static_cast<uint32_t>(number));
    std::memcpy(packet.data() + 20, &value, 4);
    return packet;
}

struct Path
{
    const char *name;
    // Does the action, arming the listener at the moment it is dated from,
    // and returns that moment; failedAt when the action could not be done.
    std::function<Clock::time_point()> press;
    // After the sound, or its absence: reads the answer. False when the
    // request failed.
    std::function<bool()> settle;
};

struct Tally
{
    std::vector<double> ms;
    int missed = 0;
    int failed = 0;
};

void report(const char *name, const Tally &path, const Tally *click)
{
    const double p50 = benchsupport::quantile(path.ms, 0.5);
    const double p95 = benchsupport::quantile(path.ms, 0.95);
    std::printf("%-34s %7.2f %7.2f %7.2f %7.2f   %2d / %d", name, p50, p95,
                benchsupport::quantile(path.ms, 0), benchsupport::quantile(path.ms, 1),
                path.missed + path.failed, kTrials);
    if (path.failed)
        std::printf(" (%d failed requests)", path.failed);
    if (click && !path.ms.empty() && !click->ms.empty()) {
        const double d50 = p50 - benchsupport::quantile(click->ms, 0.5);
        const double d95 = p95 - benchsupport::quantile(click->ms, 0.95);
        const bool met = d50 <= kGoalMs && d95 <= kGoalMs && path.missed + path.failed == 0;
        std::printf("   %+6.2f %+6.2f   %s", d50, d95, met ? "met" : "NOT MET");
    } else if (click) {
        std::printf("   not judged: nothing heard on one of the paths");
    }
    std::printf("\n");
}

// Tambrel on `server`: its paths interleaved, kTrials each; prints the table.
void measureOn(AudioServer &server, Display *display, const QString &displayName,
               const QString &appDir)
{
    // Its reading thread ends with the server; the object stays for it.
    auto *listener = new OnsetListener;
    if (!listener->start("devA.monitor", 0.5)) {
        std::printf("cannot record devA.monitor on %s\n", qPrintable(server.name()));
        return;
    }
    const int port = benchsupport::freePortForBoth();
    if (port == 0) {
        std::printf("%s not measured: no free loopback port\n", qPrintable(server.name()));
        return;
    }
    // Built now: the server's start pointed PULSE_SERVER at it.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), displayName);
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.insert(QStringLiteral("TAMBREL_PAGE_ORIGIN"),
                       QStringLiteral("http://127.0.0.1:%1").arg(benchsupport::refusingPort()));
    environment.insert(QStringLiteral("TAMBREL_CONTROL_PORT"), QString::number(port));
    if (geteuid() == 0)
        environment.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    QProcess tambrel;
    tambrel.setProcessEnvironment(environment);
    tambrel.setWorkingDirectory(appDir);
    tambrel.setStandardOutputFile(QProcess::nullDevice());
    tambrel.setStandardErrorFile(QProcess::nullDevice());
    tambrel.start(appDir + QStringLiteral("/tambrel"), QStringList());
    // Button 101: group box at (10, 4) in the page, the button at (7, 14) in
    // the box, 70 x 35; its middle.
    if (!tambrel.waitForStarted(5000) ||
        !benchsupport::pointInFixedWindow(display, tambrel, 3000, 10 + 7 + 35, 4 + 14 + 17)) {
        std::printf("%s not measured: no window of Tambrel\n", qPrintable(server.name()));
        return;
    }
    if (!waitForControl(port, 10)) {
        std::printf("%s not measured: the control does not answer on port %d\n",
                    qPrintable(server.name()), port);
        tambrel.kill();
        tambrel.waitForFinished(5000);
        return;
    }

    const std::string fresh = httpRequest("/play/101", port, false);
    const std::string kept = httpRequest("/play/101", port, true);
    int freshFd = -1;
    int keptFd = -1;
    const int oscFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in oscAddress{};
    oscAddress.sin_family = AF_INET;
    oscAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    oscAddress.sin_port = htons(static_cast<uint16_t>(port));
    connect(oscFd, reinterpret_cast<sockaddr *>(&oscAddress), sizeof oscAddress);
    const std::vector<char> osc = oscPlay(101);

    std::array<Path, 4> paths{{
        {"click (from the release)",
         [&] {
             XTestFakeButtonEvent(display, 1, True, 0);
             XSync(display, False);
             sleepMs(kHoldMs);
             const auto start = Clock::now();
             listener->arm(start);
             XTestFakeButtonEvent(display, 1, False, 0);
             XFlush(display);
             return start;
         },
         [] { return true; }},
        {"HTTP, new connection (as a deck)",
         [&] {
             const auto start = Clock::now();
             listener->arm(start);
             freshFd = connectTo(port);
             return freshFd >= 0 && sendAll(freshFd, fresh) ? start : failedAt;
         },
         [&] {
             const bool ok = freshFd >= 0 && readStatus(freshFd) == 204;
             if (freshFd >= 0)
                 close(freshFd);
             freshFd = -1;
             return ok;
         }},
        {"HTTP, kept-alive connection",
         [&] {
             if (keptFd < 0)
                 keptFd = connectTo(port);
             const auto start = Clock::now();
             listener->arm(start);
             return keptFd >= 0 && sendAll(keptFd, kept) ? start : failedAt;
         },
         [&] {
             if (keptFd >= 0 && readStatus(keptFd) == 204)
                 return true;
             // Closed or answered otherwise: the next trial connects again.
             if (keptFd >= 0)
                 close(keptFd);
             keptFd = -1;
             return false;
         }},
        {"OSC datagram",
         [&] {
             const auto start = Clock::now();
             listener->arm(start);
             const bool sent = oscFd >= 0 && send(oscFd, osc.data(), osc.size(), 0) ==
                                                 static_cast<ssize_t>(osc.size());
             return sent ? start : failedAt;
         },
         [] { return true; }},
    }};
    // The kept-alive connection is made ahead, as a client that keeps one would.
    keptFd = connectTo(port);

    std::array<Tally, paths.size()> tallies;
    for (int trial = 0; trial < kTrials; ++trial) {
        for (size_t k = 0; k < paths.size(); ++k) {
            const size_t which = (trial + k) % paths.size();
            const Path &path = paths[which];
            Tally &tally = tallies[which];
            listener->waitForSilence(150, 3000);
            const bool pressed = path.press() != failedAt;
            const double ms = pressed ? listener->waitForSound(1000) : -1;
            const bool settled = path.settle();
            if (!pressed || !settled)
                ++tally.failed;
            else if (ms < 0)
                ++tally.missed;
            else
                tally.ms.push_back(ms);
            sleepMs(static_cast<int>(kToneSeconds * 1000) + 150);
        }
    }
    if (keptFd >= 0)
        close(keptFd);
    if (oscFd >= 0)
        close(oscFd);
    tambrel.kill();
    tambrel.waitForFinished(5000);

    std::printf("%s: button 101 of one Tambrel -> first sound at the sink's monitor, read in "
                "0.5 ms fragments; paths interleaved, %d trials each\n",
                qPrintable(server.name()), kTrials);
    std::printf("%-34s %7s %7s %7s %7s   %-7s   %-13s   goal: <= click + %.0f ms\n", "path", "p50",
                "p95", "min", "max", "missed", "vs click", kGoalMs);
    report(paths[0].name, tallies[0], nullptr);
    for (size_t k = 1; k < paths.size(); ++k)
        report(paths[k].name, tallies[k], &tallies[0]);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (!only.isEmpty() && only != QLatin1String("pulseaudio") &&
        only != QLatin1String("pipewire")) {
        std::printf("usage: %s [pulseaudio|pipewire]\n", argv[0]);
        return 2;
    }
    QTemporaryDir dir;
    QProcess xvfb;
    Display *display = benchsupport::openClickableDisplay(xvfb);
    if (!display)
        return 1;

    // Tambrel reads its sounds from mp3/ beside the executable.
    const QString wav = dir.filePath(QStringLiteral("tone.wav"));
    const QString appDir = dir.filePath(QStringLiteral("app"));
    if (!soundwriter::writeTone(wav.toStdString(), soundwriter::kWav, 44100, 2, kToneSeconds) ||
        !QDir().mkpath(appDir + QStringLiteral("/mp3")) ||
        !QFile::copy(wav, appDir + QStringLiteral("/mp3/101.mp3")) ||
        !QFile::copy(QStringLiteral(TAMBREL_EXECUTABLE), appDir + QStringLiteral("/tambrel"))) {
        std::printf("could not prepare %s\n", qPrintable(appDir));
        return 1;
    }

    const int status = AudioServer::measureEach(only, [&](AudioServer &server) {
        measureOn(server, display, QString::fromLatin1(DisplayString(display)), appDir);
    });
    XCloseDisplay(display);
    xvfb.terminate();
    xvfb.waitForFinished(3000);
    return status;
}
