// Names on a Linux file system: "\" or "/" between directories, each
// component matched without regard to case, no drive letters.
#include "dos_name.h"

#include "file_system.h"

namespace vek {
namespace {

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

bool has_drive_prefix(std::string_view name) {
    return name.size() >= 2 && name[1] == ':' &&
           ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// The entry of `directory` that `component` names, by the rules above.
std::string match_component(const std::string& directory, std::string_view component) {
    if (component == "." || component == "..")
        return std::string(component);
    std::optional<std::string> found = matching_entry(list_directory(directory), component);
    return found ? *found : std::string(component);
}

} // namespace

std::optional<std::string> host_path(std::string_view dos_name) {
    if (has_drive_prefix(dos_name))
        return std::nullopt;
    std::string path;
    size_t i = 0;
    if (!dos_name.empty() && is_separator(dos_name[0])) {
        path = "/";
        while (i < dos_name.size() && is_separator(dos_name[i]))
            ++i;
    }
    while (i < dos_name.size()) {
        size_t end = i;
        while (end < dos_name.size() && !is_separator(dos_name[end]))
            ++end;
        std::string_view component = dos_name.substr(i, end - i);
        path += match_component(path, component);
        if (end < dos_name.size())
            path += '/';
        i = end;
        while (i < dos_name.size() && is_separator(dos_name[i]))
            ++i;
    }
    return path;
}

} // namespace vek
