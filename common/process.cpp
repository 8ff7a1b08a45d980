// What process start shares on every system.
#include "process.h"

#include <cstdio>
#include <filesystem>

namespace vek {

std::vector<std::string> path_directories(std::string_view search_path) {
    std::vector<std::string> directories;
    for (;;) {
        size_t cut = search_path.find(path_list_separator());
        std::string_view directory = search_path.substr(0, cut);
        if (!directory.empty())
            directories.emplace_back(directory);
        // This test must come before the prefix is cut: npos + 1 wraps to 0, so nothing would be
        // removed and the loop would never end.
        if (cut == std::string_view::npos)
            return directories;
        search_path.remove_prefix(cut + 1);
    }
}

std::optional<std::string> system_end_line(const std::string& path, int status) {
    if (!ended_by_system(status))
        return std::nullopt;
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(status));
    return std::filesystem::path(path).filename().string() + " ended with status " + code +
           " before it finished";
}

} // namespace vek
