// Lines that tell of a failure. Where standard error is the system
// journal's stream (systemd names it in JOURNAL_STREAM, as "device:inode"),
// each line written there begins with the journal's priority prefix, "<3>"
// for an error, "<4>" for a warning and "<5>" for a notice, so that the
// journal files it so and
// `journalctl -p err` shows the failures alone. On a terminal, in a file or
// a pipe, and always on Windows, a line is as it is.
#pragma once

#include <cstdint>
#include <string_view>

namespace vek {

enum class Gravity {
    error,   // what was asked was not done
    warning, // done, or nothing was there to do, but not as asked
    notice,  // nothing was there to do, and nothing is wrong: an idle night
};

// Writes `text`, one line or several, to standard error, each line ended by
// LF; what standard output holds so far goes first.
void write_error_lines(Gravity gravity, std::string_view text);

// Where standard error is the journal's stream, writes `text` there as
// write_error_lines() does; elsewhere nothing. For a failure that a screen
// tells on standard output already, which stays as it is.
void tell_journal(Gravity gravity, std::string_view text);

// Whether a JOURNAL_STREAM value names the stream of `device` and `inode`:
// both in decimal, as systemd writes them, and nothing else.
bool names_journal_stream(std::string_view value, std::uint64_t device, std::uint64_t inode);

} // namespace vek
