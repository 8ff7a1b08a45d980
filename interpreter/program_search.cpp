/*
 * Turns a command word into the path of a program file, or nullopt. A word with a slash, backslash
 * or colon is checked at that one place; a bare word goes through find_in for one directory after
 * another, and the first hit ends the search.
 */
#include "program_search.h"

#include "dos_name.h"
#include "file_system.h"
#include "process.h"

namespace vek {
namespace {

bool is_program(const std::string& path) {
    return is_program_file(path);
}

std::optional<std::string> find_in(const std::string& in, std::string_view word) {
    // An empty entry means the current directory, and the replacement keeps back() below off an
    // empty string.
    std::string directory = in.empty() ? std::string("./") : in;
    if (directory.back() != '/' && directory.back() != '\\')
        directory.push_back('/');
    std::vector<std::string> names = program_file_names(word);
    for (const std::string& file_name : names) {
        if (std::string exact = directory + file_name; is_program(exact))
            return exact;
    }
    std::vector<std::string> entries = list_directory(directory);
    // Names form the outer loop, so an earlier candidate wins over a later one in whatever order
    // the directory lists them.
    for (const std::string& file_name : names) {
        for (const std::string& name : entries) {
            if (equal_ignoring_case(name, file_name) && is_program(directory + name))
                return directory + name;
        }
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
    for (const std::string& directory : path_directories(search_path)) {
        if (std::optional<std::string> found = find_in(directory, word))
            return found;
    }
    return find_in(own_dir, word);
}

} // namespace vek
