// What process start shares on every system.
#include "process.h"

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

} // namespace vek
