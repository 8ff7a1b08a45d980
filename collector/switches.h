// The collector's switches: one text made of its arguments, tested by its
// first characters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vek {

// The argument text as one value: the arguments joined by blanks, leading
// blanks dropped, cut at a CR, letters a to z made capitals.
std::string command_line_value(const std::vector<std::string>& arguments);

// "/H", "/?", "?" or "-H" as the first two characters, or "--HELP".
bool help_wanted(std::string_view value);
// "-D" as the first two characters.
bool delete_wanted(std::string_view value);
// The whole value is "-DP" or "-PD".
bool pack_wanted(std::string_view value);

} // namespace vek
