#pragma once

#include <QString>

#include <array>

// One of the 80 sound effects the program offers.
struct SoundEntry
{
    int number;             // 101–120, 201–220, 301–320, 401–420
    const char *caption;    // UTF-8 button caption, line feeds and "(&X)" mnemonic included
    char mirror;            // the mirror host that serves the file, 'A' … 'D'
    const char *remotePath; // path on that host, used exactly as written

    // The group box that holds the button: the hundreds digit of the number.
    int group() const { return number / 100; }

    // "/mp3/<number>.mp3", relative to the application directory.
    QString localPath() const;
};

using SoundCatalogue = std::array<SoundEntry, 80>;

// The 80 entries in ascending number, which is also the download order.
const SoundCatalogue &soundCatalogue();

// The entry of one of the 80 numbers. Callers only hold numbers taken from the
// catalogue itself; any other number is a programming error.
const SoundEntry &soundEntry(int number);

// The mirror's base address (a setting) followed directly by the remote path.
QString downloadUrl(const SoundEntry &entry);
