// Names on Windows are the system's own: drive letters and "\" work, and the
// file system ignores case. What stays ours is the wildcard matching, done
// over the long names a listing gives, never through FindFirstFile patterns
// (which also match 8.3 short names and let "?" match nothing at the end).
#include "dos_name.h"

#include "win32_text.h"

#include <algorithm>

namespace vek {

std::optional<std::string> host_path(std::string_view dos_name) {
    return std::string(dos_name);
}

std::vector<std::string> matching_files(std::string_view dos_pattern) {
    std::vector<std::string> found;
    std::string_view pattern = file_name_part(dos_pattern);
    std::string directory(directory_part(dos_pattern));
    if (pattern.empty())
        return found;
    std::wstring listing = win32::widen(directory + "*");
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileExW(listing.c_str(), FindExInfoBasic, &entry,
                                     FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return found;
    std::vector<std::string> names;
    do {
        // Only regular files: no directory, and no link or junction, whose
        // target could lie anywhere.
        if (entry.dwFileAttributes &
            (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
            continue;
        std::string name = win32::narrow(entry.cFileName);
        if (!is_hidden_name(name) && wildcard_match(pattern, name))
            names.push_back(name);
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        found.push_back(directory + name);
    return found;
}

} // namespace vek
