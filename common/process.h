// Starting an outside program and waiting for it.
#pragma once

#include <string>
#include <vector>

namespace vek {

// Runs the program at `path` with `arguments` (argv[0] is `path`), inheriting
// the standard streams and the environment, and waits until it has ended.
// Gives its exit status (128 + the signal when a signal ended it); throws
// DosError when it cannot be started.
int run_program(const std::string& path, const std::vector<std::string>& arguments);

// The directory that holds the running executable, with a trailing "/".
std::string own_executable_dir();

} // namespace vek
