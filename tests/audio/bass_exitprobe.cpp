// Plays a sound file several times over and ends the process with exit(0)
// while the sounds play, so that exit-time destructors run while the library's
// threads still mix: a harsher way out than the main window's quick_exit(0).
// Usage: bass_exitprobe <file> <milliseconds to wait before exit / 10>
#include "bass.h"

#include <chrono>
#include <cstdlib>
#include <thread>

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    BASS_Init(-1, 44100, 0, nullptr, nullptr);
    for (int i = 0; i < 8; ++i) {
        const HSTREAM h = BASS_StreamCreateFile(FALSE, argv[1], 0, 0, 0);
        BASS_ChannelPlay(h, TRUE);
        if (i == 3)
            BASS_ChannelSetDevice(h, 2);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * std::atoi(argv[2])));
    std::exit(0);
}
