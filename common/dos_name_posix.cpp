#include "dos_name.h"

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>

namespace vek {
namespace {

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

bool has_drive_prefix(std::string_view name) {
    return name.size() >= 2 && name[1] == ':' &&
           ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// The entry of `directory` that `component` names: an exact match, else the
// first that matches without regard to case in byte order.
std::string match_component(const std::string& directory, std::string_view component) {
    if (component == "." || component == "..")
        return std::string(component);
    DIR* dir = opendir(directory.empty() ? "." : directory.c_str());
    if (!dir)
        return std::string(component);
    std::optional<std::string> best;
    while (const dirent* entry = readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == component) {
            best = std::string(name);
            break;
        }
        if (equal_ignoring_case(name, component) && (!best || name < *best))
            best = std::string(name);
    }
    closedir(dir);
    return best ? *best : std::string(component);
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

std::vector<std::string> matching_files(std::string_view dos_pattern) {
    std::vector<std::string> found;
    std::string_view pattern = file_name_part(dos_pattern);
    std::optional<std::string> directory = host_path(directory_part(dos_pattern));
    if (!directory || pattern.empty())
        return found;
    DIR* dir = opendir(directory->empty() ? "." : directory->c_str());
    if (!dir)
        return found;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        std::string_view name = entry->d_name;
        if (!is_hidden_name(name) && wildcard_match(pattern, name))
            names.emplace_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string path = *directory + name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            found.push_back(path);
    }
    return found;
}

} // namespace vek
