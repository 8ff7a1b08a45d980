// The terminal under the console: colour sequences, and giving the terminal
// back as it was found.
#pragma once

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

// Resets the attributes now, if reset_at_exit() was called.
void reset_now();

} // namespace vek::terminal
