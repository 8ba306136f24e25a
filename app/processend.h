#pragma once

// Ends the process at once with `status`: no exit-time handlers, no static
// destructors, nothing the other threads still use taken from under them.
// One file per system: processend_posix.cpp, processend_windows.cpp.
[[noreturn]] void endProcessNow(int status);
