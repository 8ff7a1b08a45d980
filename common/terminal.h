// The terminal under the console: writing, colours, the keyboard, and giving
// the terminal back as it was found. One twin per system; the console above
// it is the same for both.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vek::terminal {

bool is_terminal(int fd);

// What `fd` is open on, as the system numbers it (as fstat does); nothing
// where it is closed, or on Windows, whose handles carry no such numbers.
struct StreamIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};
std::optional<StreamIdentity> stream_identity(int fd);

// Writes the bytes to `fd` as they are. A screen that has gone away must not
// stop the night's work, so failures are dropped. On a terminal the bytes
// may hold the cursor moves a line editor sends (ESC [ n A, B, C, D).
void write(int fd, std::string_view bytes);

// Later text on the terminal `fd` in a console colour: 0 to 15, plus 16 to
// blink, on black.
void show_colour(int fd, int colour);

// Blanks the terminal `fd` in the colour last shown; the cursor goes home.
void clear(int fd);

// Back to the terminal's own attributes.
void reset_colours(int fd);

// Rings the terminal's bell.
void ring_bell(int fd);

// Arranges that the attributes of the terminal on `fd` are reset when the
// program ends, also when a signal or Ctrl+C ends it.
void reset_at_exit(int fd);

// Gives the terminal back now: attributes reset, if reset_at_exit() was
// called, and the line mode given back if enter_raw_mode() took it.
void reset_now();

// Puts the keyboard on `fd` in raw mode: keys come one by one, unechoed, with
// Ctrl+C as a key. The mode found is given back by leave_raw_mode(), at exit,
// and when a signal ends the program. False when `fd` is no terminal.
bool enter_raw_mode(int fd);
void leave_raw_mode();

// One byte of the keyboard in raw mode: keys come as the bytes a terminal
// sends for them (ESC [ 2 ~ for Ins, ESC [ D for Left, 3 for Ctrl+C...).
// Nothing when the input has ended.
std::optional<char> read_key_byte(int fd);

// Waits until a byte can be read from `fd`, at most `timeout` (forever when
// negative). True when one can.
bool wait_for_input(int fd, std::chrono::milliseconds timeout);

// Drops every key typed on the terminal `fd` and not yet read.
void discard_input(int fd);

// Reads redirected input while Ctrl+C on the console breaks the read off
// instead of ending the program.
struct InputRead {
    std::size_t size = 0; // 0: the input has ended or gone
    bool broken = false;  // Ctrl+C arrived
};
InputRead read_input(int fd, char* buffer, std::size_t capacity);

} // namespace vek::terminal
