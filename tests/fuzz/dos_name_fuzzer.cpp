// DOS names and wildcards: the matcher against a plain model, and the name
// mapping and file search over a small tree inside the scratch directory.
#include "dos_name.h"
#include "fuzz_support.h"

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using vek::fuzz::broken;

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

// Folds ASCII letters only; bytes from 0x80 up compare as they are, whatever the locale.
char fold(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Table-driven matching: matches[i][j] says whether the first i pattern
// characters match the first j name characters.
bool model_match(std::string_view pattern, std::string_view name) {
    // The extra row and column stand for the empty pattern and the empty name.
    std::vector<std::vector<char>> matches(pattern.size() + 1,
                                           std::vector<char>(name.size() + 1, 0));
    // An empty pattern matches an empty name; the rest of row 0 stays 0, so it matches nothing
    // longer.
    matches[0][0] = 1;
    for (size_t i = 1; i <= pattern.size(); ++i) {
        char p = pattern[i - 1];
        for (size_t j = 0; j <= name.size(); ++j) {
            // A star either takes nothing (the row above) or one more character (the cell to the
            // left), so each row must be filled from left to right. For "A*" and "abc", the 1 at
            // [1][1] comes down to [2][1] and spreads to [2][3].
            if (p == '*')
                matches[i][j] = matches[i - 1][j] || (j > 0 && matches[i][j - 1]);
            else if (j > 0 && (p == '?' || fold(p) == fold(name[j - 1])))
                matches[i][j] = matches[i - 1][j - 1];
        }
    }
    return matches[pattern.size()][name.size()];
}

// Runs of separators count as one, and those at either end add no empty part: "\a\\b/" gives "a"
// and "b".
std::vector<std::string> components(std::string_view name) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < name.size()) {
        while (i < name.size() && is_separator(name[i]))
            ++i;
        size_t start = i;
        while (i < name.size() && !is_separator(name[i]))
            ++i;
        if (i > start)
            parts.emplace_back(name.substr(start, i - start));
    }
    return parts;
}

// Built once per process and shared by later inputs. Paths are relative, so the scratch directory
// must already be current. Directories come before files, because put_file creates no directories
// and aborts when it can't open its path.
void make_tree() {
    static bool made = false;
    if (made)
        return;
    made = true;
    for (const char* dir : {"Logs", "LOGS", "logs", "Logs/sub", "hist"})
        mkdir(dir, 0755);
    for (const char* file : {"FERRIX1.LOG", "ferrix1.log", "Ferrix2.Log", "Logs/25_03_95.LO1",
                             "Logs/25_03_95.lo2", "Logs/.hidden.LO3", "LOGS/A", "hist/logs.zip"})
        vek::fuzz::put_file(file, "x");
    // The FIFO and the hidden file above have names that "*.LO?" could pick up, yet
    // check_matching_files rejects both as results.
    mkfifo("Logs/fifo.LO4", 0644);
    symlink("hist", "Link");
}

bool has_drive_prefix(std::string_view name) {
    return name.size() >= 2 && name[1] == ':' &&
           ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// Checks the mapping by its shape alone; the path need not exist.
void check_host_path(std::string_view name) {
    std::optional<std::string> path = vek::host_path(name);
    if (has_drive_prefix(name)) {
        if (path)
            broken("a drive prefix names nothing", name);
        return;
    }
    if (!path)
        broken("a name without a drive maps", name);
    if (path->find('\\') != std::string::npos)
        broken("the host path has no backslash", name);
    if (!name.empty() && is_separator(name[0]) && (*path)[0] != '/')
        broken("a leading separator means the root", name);
    std::vector<std::string> wanted = components(name);
    std::vector<std::string> got = components(*path);
    // Equal counts also keep got[i] below within range.
    if (wanted.size() != got.size())
        broken("the host path has the name's components", name);
    for (size_t i = 0; i < wanted.size(); ++i) {
        // Case may differ, so "HIST" may map to the existing "hist".
        if (!vek::equal_ignoring_case(wanted[i], got[i]))
            broken("each component is the name's, but for case", name);
    }
}

// Holds what the search returned against the file system and the matcher; an empty result passes.
// The stat call follows symbolic links, so a link to a regular file would count as regular.
void check_matching_files(std::string_view pattern) {
    std::vector<std::string> found = vek::matching_files(pattern);
    if (!std::is_sorted(found.begin(), found.end()))
        broken("matches come in byte order", pattern);
    for (const std::string& path : found) {
        std::string_view file = vek::file_name_part(path);
        struct stat st;
        if (vek::is_hidden_name(file) || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            broken("only regular, non-hidden files match", pattern);
        if (!vek::wildcard_match(vek::file_name_part(pattern), file))
            broken("a found file matches the pattern", pattern);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = vek::fuzz::as_text(data, size);
    const std::string& scratch = vek::fuzz::enter_scratch_dir();
    make_tree();

    // Before the first NUL: a pattern; after it: a name to match.
    size_t cut = input.find('\0');
    std::string_view pattern = input.substr(0, cut);
    std::string_view name =
        cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    // The length tests come first and keep the model's table to at most 513 by 513 cells.
    if (pattern.size() <= 512 && name.size() <= 512 &&
        vek::wildcard_match(pattern, name) != model_match(pattern, name))
        broken("wildcards match as the table says", input);

    // The file system part stays inside the scratch directory: no name
    // climbs out with "..", and a name from the root starts at the scratch.
    for (const std::string& part : components(pattern)) {
        // Only a whole ".." component ends the run here; "..a" goes on. The wildcard check above
        // has already been made.
        if (part == "..")
            return 0;
    }
    std::string local(pattern);
    // "\Logs\*.LO?" becomes the scratch path followed by "\Logs\*.LO?", so it still starts at the
    // root but stays in the tree.
    if (!local.empty() && is_separator(local[0]))
        local = scratch + local;
    check_host_path(local);
    check_matching_files(local);
    return 0;
}
