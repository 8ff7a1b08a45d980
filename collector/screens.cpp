#include "screens.h"

namespace vek {

void show_help_screen(Console&) {}

void show_opening_screen(Console&, const DateStamp&, const Clock&) {}

void announce_line(Console&, int) {}

void show_line_done(Console&, int) {}

void show_size(Console&, std::int64_t) {}

} // namespace vek
