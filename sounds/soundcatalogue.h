#pragma once

#include <QRect>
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

    // The button's place in its group box of the main window's form.
    QRect buttonGeometry() const;
};

using SoundCatalogue = std::array<SoundEntry, 80>;

// A group box of the main window's form and the grid its 20 buttons stand on.
// app/widget.ui is generated from these (tools/make-form.py).
struct SoundGroup
{
    const char *boxName;   // object name of the box in the form
    const char *title;     // UTF-8
    QRect box;             // in the sound page
    int buttonHeight;      // every button is 70 wide
    int columns[5];        // x of each column of buttons, in the box
    int rows[4];           // y of each row of buttons, in the box
    int creationOrder[20]; // the numbers in the order the form creates them: the Tab order
};

// Groups 1 to 4 at indexes 0 to 3.
const std::array<SoundGroup, 4> &soundGroups();

// The 80 entries in ascending number, which is also the download order.
const SoundCatalogue &soundCatalogue();

// The entry of one of the 80 numbers. Callers only hold numbers taken from the
// catalogue itself; any other number is a programming error.
const SoundEntry &soundEntry(int number);

// The mirror's base address (a setting) followed directly by the remote path.
QString downloadUrl(const SoundEntry &entry);
