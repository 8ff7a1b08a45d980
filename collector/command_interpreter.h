// Handing command lines to the command interpreter.
#pragma once

#include "console.h"

#include <string>
#include <string_view>

namespace vek {

// The longest command line the interpreter takes.
inline constexpr size_t command_length_limit = 124;

// The interpreter: the program COMSPEC names (a DOS name), else the bundled
// one beside this program's installation.
std::string command_interpreter();

// Runs the interpreter with "/C" and the command and waits for it; its result
// is not looked at, but an interpreter that the system ended (one that could
// not load, or faulted) is said in a line. A sounding tone stops first. A
// command over the limit is not run. Throws DosError when the command is not
// run.
void run_command(Console& console, std::string_view command);

} // namespace vek
