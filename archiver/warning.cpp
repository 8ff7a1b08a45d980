/*
 * Prints the line on standard output, then gives the same line to the journal with its gravity.
 */
#include "warning.h"

#include "error_lines.h"

#include <cstdio>

namespace vek {

void warn(const std::string& line) {
    std::printf("%s\n", line.c_str());
    tell_journal(Gravity::warning, line);
}

void notice(const std::string& line) {
    std::printf("%s\n", line.c_str());
    tell_journal(Gravity::notice, line);
}

} // namespace vek
