#pragma once

#include "command_line.h"

namespace vek {

// Types a file to the screen or to a target file. Appending never leaves part
// of the source behind in the target: a write that fails part-way cuts the
// target back to its length before the append. Gives the exit status.
int run_type(const TypeCommand& command);

} // namespace vek
