#include "program_search.h"

#include "dos_name.h"
#include "file_system.h"

namespace vek {
namespace {

bool is_program(const std::string& path) {
    return is_program_file(path);
}

std::optional<std::string> find_in(std::string directory, std::string_view word) {
    if (directory.empty())
        directory = ".";
    if (directory.back() != '/')
        directory += '/';
    if (std::string exact = directory + std::string(word); is_program(exact))
        return exact;
    for (const std::string& name : list_directory(directory)) {
        if (equal_ignoring_case(name, word) && is_program(directory + name))
            return directory + name;
    }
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
