// A line on standard output that tells of something not done as asked,
// which the journal files as a warning too.
#pragma once

#include <string>

namespace vek {

void warn(const std::string& line);

// A line on standard output that tells of nothing to do, which the journal
// files as a notice, no failure.
void notice(const std::string& line);

} // namespace vek
