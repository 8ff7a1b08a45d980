#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vek {

// The program a command's first word names: a word with a directory is a DOS
// name; a bare word is looked up without regard to case in the directories of
// PATH, then in the interpreter's own directory.
std::optional<std::string> find_program(std::string_view word, std::string_view search_path,
                                        const std::string& own_dir);

} // namespace vek
