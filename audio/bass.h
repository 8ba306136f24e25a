// Tambrel's own audio library: eight calls that open the output, list the
// devices, play sound files and set the volume. Plain C interface so the
// program and tests can call it like any system sound library.
//
// Output goes to a sound server: PulseAudio, or PipeWire through its PulseAudio
// service, on Linux; the Windows audio service, through WASAPI in shared mode,
// on Windows. Files are recognised by content (WAV and other libsndfile containers,
// MPEG audio with or without ID3 tags, whatever the file is called) and
// resampled to the output rate.
//
// Devices: number 0 is the system's default output and follows the user's
// choice of default while running; numbers 1, 2, ... are the server's outputs
// as listed when BASS_Init ran, named by their descriptions (on Windows, the
// active render endpoints by their friendly names). The numbers never change:
// a stream on an output the server no longer has plays on the default until
// that output (by its driver name, on Windows its endpoint id) is back.
//
// The server may crash, restart or start after the program: the library then
// reconnects in the background and carries on. Meanwhile every call works as
// usual and streams keep time as if they played to a silent device, so a
// sound started during the outage is not heard from its start afterwards.
//
// Handles: 32-bit, never reused within a run, 0 names no stream. Every call
// that takes a handle accepts 0 or a handle it never gave out and then does
// nothing and returns FALSE.
//
// Streams free themselves: once a stream has played to its end or has been
// stopped, its file, decoder and buffers are released. Its handle stays valid,
// and every later call on it is harmless (play, pause and device moves do
// nothing; the stream stays silent).
//
// Threads: call every function from one thread (the GUI thread). None of them
// waits for the sound server except BASS_Init.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t DWORD;
typedef uint64_t QWORD;
typedef int BOOL;
typedef DWORD HSTREAM;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// BASS_DEVICEINFO.flags
#define BASS_DEVICE_ENABLED 1u // the device can be played on
#define BASS_DEVICE_DEFAULT 2u // device 0, the system's default output
#define BASS_DEVICE_INIT 4u    // the device BASS_Init opened

typedef struct
{
    const char *name;   // UTF-8, NUL-terminated; stays valid until the process ends
    const char *driver; // server's name for the output ("default" for device 0); same lifetime
    DWORD flags;        // BASS_DEVICE_* bits
} BASS_DEVICEINFO;

// Connects to the sound server, lists its outputs and starts the output that
// new streams play on. `device` -1 or 0 opens the default output, n >= 1 the
// server's n-th output. `freq` is the mixing rate in Hz (0 means 44100; 8000 to
// 192000 accepted); `flags`, `win` and `clsid` are ignored.
// Blocks while it connects, each wait bounded: the library's audio thread
// starting (up to 3 s; at once in practice), RealtimeKit raising that thread
// over the system bus (at most two requests of 0.5 s), the server answering
// with its outputs (up to 3 s) and, once it has, the output starting (up to
// 3 s more): about 7 s with a slow server. Returns FALSE, quietly, when
// `device` or `freq` is out of range (a later call may try again, though after
// a `device` past the listed outputs it keeps the first call's `freq`), when
// the library was already opened, or when no server answers: the library is
// then open all the same, with no device listed, and new streams play on the
// default output once a server is up. Before the first BASS_Init that got
// past the range checks, every stream creation returns 0.
BOOL BASS_Init(int device, DWORD freq, DWORD flags, void *win, void *clsid);

// Fills `info` for device number `device` (0 = default output) and returns
// TRUE. Returns FALSE, leaving `info` alone, when `info` is null, when the
// number is past the last device, or when BASS_Init has not succeeded (so a
// program without a server sees no devices). The list is fixed at BASS_Init;
// outputs added later are not listed, removed ones stay listed.
BOOL BASS_GetDeviceInfo(DWORD device, BASS_DEVICEINFO *info);

// Sets the volume of everything this library plays, on every device, from now
// on, and returns TRUE. `volume` runs from 0 (silence) to 1 (unchanged); the
// gain applied to the samples is volume cubed, the curve of desktop volume
// sliders: 0.5 gives 1/8 of the amplitude (-18 dB), 0.8 about -5.8 dB.
// NaN or values outside 0..1 return FALSE and change nothing. May be called
// before BASS_Init; the value then applies once output starts.
BOOL BASS_SetVolume(float volume);

// Moves stream `handle` to device `device`. A playing stream goes on from the
// sample it had reached, skipping and repeating none: mixed on its device's
// common server stream, it keeps sounding on the old device until the new
// device's output is running and then continues there; with a server stream
// of its own, it leaves the old device at once and is heard again once the new
// device's output runs. A paused or not yet played stream will sound on the
// new device.
// Returns FALSE and does nothing for handle 0, an unknown handle, a stream
// that has ended or been stopped, or a device number that BASS_GetDeviceInfo
// does not list.
BOOL BASS_ChannelSetDevice(DWORD handle, DWORD device);

// Opens a sound and returns the handle of a new, not yet playing stream on the
// device BASS_Init opened; 0 when no stream is made. With `mem` FALSE, `file`
// is a NUL-terminated UTF-8 path and `offset`/`length` select the bytes of the
// file to read (length 0: to the end). With `mem` TRUE, `file` points to
// `length` bytes in memory (plus `offset`), which are copied, so the caller may
// free them at once. `flags` is ignored.
// Returns 0, quietly, for a null `file`, a missing or unreadable file, a
// directory or any other non-regular file (never blocks on a pipe), empty or
// unrecognised data, before BASS_Init opened the library, or when 2^32 - 1 handles
// have been given out. The file's first samples are decoded before this
// returns, so a play call that follows sounds at once. A stream that is never
// played keeps its file open until the process ends.
HSTREAM BASS_StreamCreateFile(BOOL mem, const void *file, QWORD offset, QWORD length, DWORD flags);

// Starts or resumes stream `handle` and returns TRUE. A new or paused stream
// plays from where it stands (the start, for a new one) when `restart` is
// FALSE; with `restart` TRUE it plays from the start, and so does a playing
// stream, which starts over. A playing stream with `restart` FALSE goes on
// unchanged. Returns FALSE and stays silent for handle 0, an unknown handle
// and a stream that has ended or been stopped: its file is released and it
// cannot sound again.
BOOL BASS_ChannelPlay(DWORD handle, BOOL restart);

// Pauses a playing stream, keeping its place for BASS_ChannelPlay, and returns
// TRUE. Returns FALSE and does nothing for a stream that is not playing, handle
// 0 and unknown handles.
BOOL BASS_ChannelPause(DWORD handle);

// Stops stream `handle` at once and releases its file, decoder and buffers;
// returns TRUE. The handle stays valid but silent for good. What the server
// had queued of it is dropped too, unless it shared its device's common
// server stream with other sounds: then what that stream had queued of it (a
// few tens of milliseconds) still plays. Returns FALSE and does nothing for
// handle 0, an unknown handle, or a stream already stopped or ended (stopping
// twice is harmless).
BOOL BASS_ChannelStop(DWORD handle);

#ifdef __cplusplus
}
#endif
