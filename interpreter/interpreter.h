#pragma once

#include <string>
#include <vector>

namespace vek {

// The command interpreter: "/C" and one command line, run and waited for.
// Gives the exit status: 0 on success, 1 otherwise.
int run_interpreter(const std::vector<std::string>& arguments);

} // namespace vek
