/*
 * Compares names without regard to ASCII case and lists the files of one directory that fit a DOS
 * pattern. files_matching() splits the pattern at its last separator, resolves the front through
 * host_path() and tests the listed entries against the rest; matching_files() joins directory and
 * names again. The wildcards, the name comparison and matching_entry() share fold(), so they agree
 * on what counts as the same letter.
 */
#include "dos_name.h"

#include "dos_error.h"
#include "file_system.h"

#include <algorithm>

namespace vek {
namespace {

// Only a to z change, whatever the locale; other bytes, those of accented letters included, must
// match exactly.
char fold(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool wildcard_match_from(std::string_view pattern, std::string_view name) {
    // Iterative matching with one back-track point: linear in practice and
    // never recursive, whatever the pattern.
    size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || fold(pattern[p]) == fold(name[n]))) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            // The last star takes one more character and the pattern after it starts anew. With
            // *.LO? and a.b.log the first dot fits but b is no L, so the star grows to a.b and
            // .log then fits.
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

} // namespace

std::optional<std::string> matching_entry(const std::vector<std::string>& names,
                                          std::string_view name) {
    std::optional<std::string> best;
    for (const std::string& candidate : names) {
        // An exact match further on beats an earlier one in other case: of Readme and readme,
        // readme names the second and README the first.
        if (candidate == name)
            return candidate;
        if (!best && equal_ignoring_case(candidate, name))
            best = candidate;
    }
    return best;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return fold(x) == fold(y); });
}

std::string_view file_name_part(std::string_view dos_name) {
    size_t cut = dos_name.find_last_of("\\/");
    return cut == std::string_view::npos ? dos_name : dos_name.substr(cut + 1);
}

std::string_view directory_part(std::string_view dos_name) {
    size_t cut = dos_name.find_last_of("\\/");
    return cut == std::string_view::npos ? std::string_view() : dos_name.substr(0, cut + 1);
}

std::string printable_name(std::string_view name) {
    std::string shown(name);
    for (char& c : shown) {
        // Without the cast a signed char above 0x7f would be negative and turn into '?', which
        // would spoil UTF-8 names.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    return shown;
}

bool is_hidden_name(std::string_view file_name) {
    return !file_name.empty() && file_name[0] == '.';
}

bool wildcard_match(std::string_view pattern, std::string_view name) {
    return wildcard_match_from(pattern, name);
}

MatchingFiles files_matching(std::string_view dos_pattern) {
    MatchingFiles found;
    std::string_view pattern = file_name_part(dos_pattern);
    std::optional<std::string> directory = host_path(directory_part(dos_pattern));
    if (!directory || pattern.empty())
        return found;
    found.directory = *directory;
    // A directory that cannot be opened gives no names; an error part way keeps those found before
    // it.
    try {
        Directory opened = Directory::open(*directory);
        for (const std::string& name : opened.list()) {
            // A link is no file here, whatever it points to.
            if (!is_hidden_name(name) && wildcard_match(pattern, name) &&
                opened.status(name).kind == EntryKind::regular)
                found.names.push_back(name);
        }
    } catch (const DosError&) {
    }
    return found;
}

std::vector<std::string> matching_files(std::string_view dos_pattern) {
    MatchingFiles found = files_matching(dos_pattern);
    std::vector<std::string> paths;
    for (const std::string& name : found.names)
        paths.push_back(found.directory + name);
    return paths;
}

} // namespace vek
