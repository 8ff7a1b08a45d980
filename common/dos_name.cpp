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

std::string folded(std::string_view name) {
    std::string key(name);
    std::transform(key.begin(), key.end(), key.begin(), fold);
    return key;
}

std::string_view file_name_part(std::string_view dos_name) {
    size_t cut = dos_name.find_last_of("\\/");
    return cut == std::string_view::npos ? dos_name : dos_name.substr(cut + 1);
}

std::string_view directory_part(std::string_view dos_name) {
    size_t cut = dos_name.find_last_of("\\/");
    return cut == std::string_view::npos ? std::string_view() : dos_name.substr(0, cut + 1);
}

namespace {

// How many bytes the UTF-8 sequence at the start of `text` has; 0 where it
// is not one.
std::size_t utf8_length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    const std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
    if (length == 0 || lead > 0xf4 || (lead & 0xfe) == 0xc0 || text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80)
            return 0;
    }
    // Neither the longer forms of shorter sequences, nor surrogates, nor
    // beyond U+10FFFF.
    if ((lead == 0xe0 && byte(1) < 0xa0) || (lead == 0xed && byte(1) >= 0xa0) ||
        (lead == 0xf0 && byte(1) < 0x90) || (lead == 0xf4 && byte(1) >= 0x90))
        return 0;
    return length;
}

} // namespace

std::string printable_name(std::string_view name) {
    // A control byte would drive the terminal: the C0 controls, DEL, and
    // the C1 controls whether as bytes (0x9b begins a sequence on an 8-bit
    // terminal) or as UTF-8 (U+0080 to U+009F). Other letters, UTF-8 or
    // not, stay as they are.
    std::string shown;
    shown.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const std::size_t letter = c >= 0x80 ? utf8_length(name.substr(i)) : 0;
        if (letter > 0) {
            const bool c1 = c == 0xc2 && static_cast<unsigned char>(name[i + 1]) < 0xa0;
            shown += c1 ? std::string("?") : std::string(name.substr(i, letter));
            i += letter;
            continue;
        }
        shown += c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) ? '?' : name[i];
        ++i;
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
