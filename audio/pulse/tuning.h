// The PulseAudio backend's buffer and timing policy, each number with its
// reason. The experiments that chose them include this header too, so that
// they measure what the program runs.
#pragma once

#include "engine/backend.h"

#include <pulse/sample.h>
#include <pulse/timeval.h>

#include <cstddef>

namespace tambrel::audio {

// How long connect() waits for the first connection to list the sinks.
inline constexpr pa_usec_t kConnectTimeout = 3 * PA_USEC_PER_SEC;
// What a playing shared stream keeps queued at the server: a few requests. A
// sound started on it while dry is heard at once whatever this is; one
// started beside others waits behind it.
inline constexpr pa_usec_t kTargetLatency = 30 * PA_USEC_PER_MSEC;
// When the server runs out of samples while a sound plays (a busy machine woke
// us late), the target doubles up to this bound, and halves again after each
// calm spell.
inline constexpr pa_usec_t kMaxTargetLatency = 120 * PA_USEC_PER_MSEC;
inline constexpr pa_usec_t kCalmSpell = 10 * PA_USEC_PER_SEC;
// Reconnection attempts: the first at once, then doubling up to the cap.
inline constexpr pa_usec_t kFirstRetry = 50 * PA_USEC_PER_MSEC;
inline constexpr pa_usec_t kMaxRetry = 500 * PA_USEC_PER_MSEC;
// How often the silent clock runs, and how soon a stream that failed to open
// on a connected server is tried again.
inline constexpr pa_usec_t kSilentTick = 20 * PA_USEC_PER_MSEC;
inline constexpr pa_usec_t kReopenAfter = 200 * PA_USEC_PER_MSEC;
// A dry output is corked after this long, letting the server suspend the sink.
// Short enough for PipeWire's graph to go back to its own quantum within 5 s.
inline constexpr pa_usec_t kCorkAfter = 4 * PA_USEC_PER_SEC;
// How much every stream asks for at a time, in frames at 48 kHz. The sink
// wakes that often: PulseAudio paces it by the smallest request of any stream
// on it, corked ones too, and PipeWire runs its whole graph at it. 512 is the
// smallest that keeps PipeWire's quantum at 512 frames. On PulseAudio the
// sink's period is also how late a sound started by a rewind reaches its
// monitor, so the shared stream asks a little less there; solo streams, fed
// far ahead anyway, ask 100 ms at a time, which spares the server and us most
// wake-ups (bench_cpu, bench_start).
inline constexpr unsigned kRequestPulse = 384;
inline constexpr unsigned kSoloRequestPulse = 4800;
inline constexpr unsigned kRequestPipeWire = 512;
// How far ahead solo streams are fed. The server tops a queue up once it has
// played a request's worth, and hands back what the sink had mixed ahead of
// it when it rewinds; the sum stays within what a sound can step back over.
inline constexpr pa_usec_t kSoloQueue = 200 * PA_USEC_PER_MSEC;
inline constexpr pa_usec_t kSoloQueueMost =
    kSoloQueue + kSoloRequestPulse * PA_USEC_PER_SEC / 48000;
static_assert(kSoloQueueMost + 30 * PA_USEC_PER_MSEC <= kMostQueuedMs * PA_USEC_PER_MSEC);
// Solo streams per device, all kept open: sounds started together each find
// one free. More would cost the server more than mixing the rest on lane 0.
// On PipeWire each stream is a node that the graph runs every cycle, however
// much it asks for at a time, so there a solo stream saves the server no
// wake-ups and each one more costs it some.
inline constexpr size_t kSoloLanesPulse = 8;
inline constexpr size_t kSoloLanesPipeWire = 2;

} // namespace tambrel::audio
