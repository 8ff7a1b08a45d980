/*
 * Turns the arguments into one normalised text and tests it for switches. The tests know capitals
 * only, so they need the result of command_line_value, not raw arguments.
 */
#include "switches.h"

namespace vek {

std::string command_line_value(const std::vector<std::string>& arguments) {
    std::string text;
    for (size_t i = 0; i < arguments.size(); ++i) {
        // Separate arguments stay apart: "-d" and "-p" give "-D -P", which asks for deleting but
        // not packing.
        if (i > 0)
            text += ' ';
        text += arguments[i];
    }
    std::string value;
    size_t start = text.find_first_not_of(' ');
    if (start == std::string::npos)
        return value;
    for (char c : std::string_view(text).substr(start)) {
        if (c == '\r' || c == '\0')
            break;
        value += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return value;
}

bool help_wanted(std::string_view value) {
    // A shorter value gives a shorter head, so "?" matches only when it stands alone.
    std::string_view head = value.substr(0, 2);
    // "--HELP" is what a Linux user tries first; without it that try would
    // run the night's job.
    return head == "/H" || head == "/?" || head == "?" || head == "-H" || value == "--HELP";
}

bool delete_wanted(std::string_view value) {
    return value.substr(0, 2) == "-D";
}

bool pack_wanted(std::string_view value) {
    return value == "-DP" || value == "-PD";
}

} // namespace vek
