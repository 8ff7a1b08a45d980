#include "program_search.h"

#include "dos_name.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vek {
namespace {

bool is_program(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> find_in(std::string directory, std::string_view word) {
    if (directory.empty())
        directory = ".";
    if (directory.back() != '/')
        directory += '/';
    if (std::string exact = directory + std::string(word); is_program(exact))
        return exact;
    DIR* dir = opendir(directory.c_str());
    if (!dir)
        return std::nullopt;
    std::optional<std::string> best;
    while (const dirent* entry = readdir(dir)) {
        std::string_view name = entry->d_name;
        if (equal_ignoring_case(name, word) && (!best || name < *best) &&
            is_program(directory + std::string(name)))
            best = std::string(name);
    }
    closedir(dir);
    if (best)
        return directory + *best;
    return std::nullopt;
}

} // namespace

std::optional<std::string> find_program(std::string_view word, std::string_view search_path,
                                        const std::string& own_dir) {
    if (word.empty() || is_hidden_name(word))
        return std::nullopt;
    if (word.find_first_of("\\/") != std::string_view::npos ||
        word.find(':') != std::string_view::npos) {
        std::optional<std::string> path = host_path(word);
        if (path && is_program(*path))
            return path;
        return std::nullopt;
    }
    while (true) {
        size_t cut = search_path.find(':');
        std::string_view directory = search_path.substr(0, cut);
        if (!directory.empty()) {
            if (std::optional<std::string> found = find_in(std::string(directory), word))
                return found;
        }
        if (cut == std::string_view::npos)
            break;
        search_path.remove_prefix(cut + 1);
    }
    return find_in(own_dir, word);
}

} // namespace vek
