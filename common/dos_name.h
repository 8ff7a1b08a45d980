// DOS names on a Linux file system: "\" or "/" between directories, names
// matched without regard to case, wildcards in the file-name part.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vek {

// The host path that a DOS name denotes. Each component takes the entry of its
// directory that matches it exactly, else the first that matches it without
// regard to case in byte order, else stays as written (so a new file gets the
// name as it was typed). A drive prefix such as "C:" names nothing here: the
// result is empty.
std::optional<std::string> host_path(std::string_view dos_name);

// The last component of a name, after its last "\" or "/".
std::string_view file_name_part(std::string_view dos_name);

// The name up to and including its last "\" or "/"; empty when there is none.
std::string_view directory_part(std::string_view dos_name);

// A name that begins with "." is hidden and counts as not there.
bool is_hidden_name(std::string_view file_name);

bool equal_ignoring_case(std::string_view a, std::string_view b);
// The name with its letters in upper case: two names that are equal without
// regard to case fold to one key.
std::string folded(std::string_view name);

// A name as a message shows it: control bytes, which could move the cursor,
// change colours or break the line, are shown as '?'.
std::string printable_name(std::string_view name);

// Which of a directory's entry names, listed in byte order, a name denotes:
// the one equal to it, else the first equal to it without regard to case.
std::optional<std::string> matching_entry(const std::vector<std::string>& names,
                                          std::string_view name);

// "*" matches any run of characters, "?" exactly one, without regard to case.
bool wildcard_match(std::string_view pattern, std::string_view name);

// The regular, non-hidden files that a DOS pattern such as C:\LOGS\*.LO? names:
// the host directory (as a prefix, "" or ending in a separator) and their
// names in it, in byte order; a link under a matching name is left out. The
// wildcards apply to the file-name part only.
struct MatchingFiles {
    std::string directory;
    std::vector<std::string> names;
};
MatchingFiles files_matching(std::string_view dos_pattern);

// The same as host paths, the directory joined to each name.
std::vector<std::string> matching_files(std::string_view dos_pattern);

} // namespace vek
