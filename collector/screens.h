// What the collector shows between its steps.
#pragma once

#include "console.h"
#include "date_stamp.h"

#include <cstdint>
#include <string>

namespace vek {

void show_help_screen(Console& console);
void show_opening_screen(Console& console, const DateStamp& stamp, const Clock& clock);
void announce_line(Console& console, int line);
void show_line_done(Console& console, int line);
void show_size(Console& console, std::int64_t length);

// Where a night keeps what it would otherwise store or delete, one line in
// the colour in force, that names why.
void show_directory_refused(Console& console, const std::string& prefix, const std::string& why);
void show_run_busy(Console& console);
void show_log_held_open(Console& console, int line);
void show_log_grew(Console& console, int line);
// Less than the log was appended (an interpreter whose TYPE stops at a NUL).
void show_log_not_stored_whole(Console& console, int line);
void show_log_not_deletable(Console& console, int line);
void show_log_too_large(Console& console, int line);
// A program the night started that the system ended before it finished.
void show_program_ended(Console& console, const std::string& line);

} // namespace vek
