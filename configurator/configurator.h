// vekcfg: the dialogue that writes the configuration file.
#pragma once

#include "console.h"

namespace vek {

// Runs the whole dialogue on `console`: three questions, the summary, the
// confirmation and the save. Its first failure ends it with a report.
// Returns the exit status, which is always 0.
int run_configurator(Console& console);

} // namespace vek
