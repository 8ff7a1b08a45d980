// The nightly run: store each line's log in today's history file, delete the
// mailer's logs when asked, sweep the empty history files, pack the history.
#pragma once

#include "console.h"
#include "date_stamp.h"

#include <string>
#include <vector>

namespace vek {

// Runs the whole sequence for the program's arguments. A step that fails is
// dropped and the run goes on; the exit status is always 0.
int run_collector(const std::vector<std::string>& arguments, Console& console, const Clock& clock);

} // namespace vek
