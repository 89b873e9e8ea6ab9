// The terminal as a console uses it: raw mode, put back however the process
// ends, and the window size. The system-specific calls live here, each with
// the portable form beside it (KST_PORTABLE_IO takes those).
#pragma once

#include "base/error.h"

namespace kst {

// Whether fd refers to a terminal.
bool isTerminal(int fd);

// Switches the terminal on fd to raw mode: no echo, no line editing, no
// signals or flow control from keys, no output processing, and every byte
// typed readable as it comes. The previous settings come back with
// leaveRawMode, and also when a terminating or crashing signal ends the
// process (the signal then takes its usual course). Fails with the
// system's message.
Status enterRawMode(int fd);

// Puts back what enterRawMode changed; harmless when it changed nothing.
void leaveRawMode();

// The terminal's size in character cells; false when it cannot tell.
bool terminalSize(int fd, int* columns, int* rows);

}  // namespace kst
