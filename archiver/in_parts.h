// Work cut into parts that run side by side: the reads and checks of an
// archive's many entries.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

namespace vek {

// Runs `work` for each part from 0 to `parts` - 1, each on a thread of its
// own where one can be started and on this one otherwise, and gives what
// each part threw, in the parts' order (null for a part that did not).
std::vector<std::exception_ptr> run_in_parts(std::size_t parts,
                                             const std::function<void(std::size_t)>& work);

} // namespace vek
