// The audio library driven over lineremote's connection for bench_wine: the
// calls of tests/audio/bassremote it needs, in the same plain loop as the
// plain client's, and a play that says when it was called.
//
//   init <device> <freq>  BASS_Init
//   create <utf-8 path>   BASS_StreamCreateFile: the handle, 0 on failure
//   play <handle>         BASS_ChannelPlay(handle, FALSE): clockNs() just before, 0 on failure
//   stop <handle>         BASS_ChannelStop
#include "bass.h"
#include "lineremote.h"

#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    return lineremote::serve(argv[1], [](const lineremote::Call &call) -> std::string {
        const auto number = [&call](size_t i) {
            return i < call.size() ? std::strtoll(call[i].c_str(), nullptr, 10) : 0LL;
        };
        if (call[0] == "init")
            return std::to_string(BASS_Init(int(number(1)), DWORD(number(2)), 0, nullptr, nullptr));
        if (call[0] == "create" && call.size() > 1)
            return std::to_string(BASS_StreamCreateFile(FALSE, call[1].c_str(), 0, 0, 0));
        if (call[0] == "play") {
            const long long at = lineremote::clockNs();
            return BASS_ChannelPlay(DWORD(number(1)), FALSE) ? std::to_string(at) : "0";
        }
        if (call[0] == "stop")
            return std::to_string(BASS_ChannelStop(DWORD(number(1))));
        return "unknown";
    });
}
