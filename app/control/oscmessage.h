#pragma once

#include <cstddef>

struct BoardAction;

// The action one OSC packet asks for, or null when it asks for none: a
// malformed packet, a bundle, an unknown address or other arguments than
// these take.
//   /tambrel/play i        the sound of that number
//   /tambrel/pause-resume  no arguments
//   /tambrel/stop          no arguments
//   /tambrel/stop-all      no arguments
const BoardAction *oscAction(const char *packet, std::size_t size);
