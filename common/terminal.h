// The terminal under the console: colour sequences, raw keyboard mode, and
// giving the terminal back as it was found.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vek::terminal {

bool is_terminal(int fd);

// The SGR sequence for a console colour (0 to 15, plus 16 to blink) on black.
std::string colour_sequence(int colour);

inline constexpr std::string_view clear_sequence = "\x1b[2J\x1b[H";
inline constexpr std::string_view reset_sequence = "\x1b[0m";

// Arranges that the attributes of the terminal on `fd` are reset when the
// program ends, also when a signal ends it.
void reset_at_exit(int fd);

// Resets the attributes now, if reset_at_exit() was called, and gives back
// the line mode if enter_raw_mode() took it.
void reset_now();

// Puts the terminal on `fd` in raw mode: keys come one by one, unechoed, with
// Ctrl+C as a byte, and output goes out as written. The mode found is given
// back by leave_raw_mode(), at exit, and when a signal ends the program.
// False when `fd` is no terminal.
bool enter_raw_mode(int fd);
void leave_raw_mode();

// Waits until a byte can be read from `fd`, at most `timeout` (forever when
// negative). True when one can.
bool wait_for_input(int fd, std::chrono::milliseconds timeout);

// Drops every byte typed on the terminal `fd` and not yet read.
void discard_input(int fd);

} // namespace vek::terminal
