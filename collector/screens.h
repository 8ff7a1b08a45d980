// What the collector shows between its steps.
#pragma once

#include "console.h"
#include "date_stamp.h"

#include <cstdint>

namespace vek {

void show_help_screen(Console& console);
void show_opening_screen(Console& console, const DateStamp& stamp, const Clock& clock);
void announce_line(Console& console, int line);
void show_line_done(Console& console, int line);
void show_size(Console& console, std::int64_t length);

} // namespace vek
