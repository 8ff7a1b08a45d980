#include "dos_file.h"

#include "dos_error.h"
#include "dos_name.h"

namespace vek {
namespace {

// The entry an existing file is under; hidden names and names that cannot
// be one entry are not found.
std::string existing_entry(const Directory& directory, std::string_view name) {
    // A separator would make the name a path leading out of the given directory, so it is refused
    // before the lookup.
    if (name.empty() || is_hidden_name(name) || name.find_first_of("\\/") != std::string_view::npos)
        throw_dos_error(DosErrorCode::file_not_found);
    std::optional<std::string> found = find_entry(directory, name);
    if (!found)
        throw_dos_error(DosErrorCode::file_not_found);
    return *found;
}

} // namespace

namespace {

std::string host_directory_of(std::string_view dos_name) {
    std::optional<std::string> path = host_path(directory_part(dos_name));
    if (!path)
        throw_dos_error(DosErrorCode::path_not_found);
    return *path;
}

} // namespace

Directory open_directory_of(std::string_view dos_name) {
    return Directory::open(host_directory_of(dos_name));
}

Directory open_directory_on_safe_way(std::string_view dos_name) {
    return Directory::open_on_safe_way(host_directory_of(dos_name));
}

std::optional<std::string> find_entry(const Directory& directory, std::string_view name) {
    // The directory is listed anew for each lookup, so entries made or removed since the last one
    // count.
    return matching_entry(directory.list(), name);
}

std::string entry_for_writing(const Directory& directory, std::string_view name) {
    std::optional<std::string> found = find_entry(directory, name);
    return found ? *found : std::string(name);
}

File open_for_reading(const Directory& directory, std::string_view name) {
    // The entry's own spelling is passed on: with log.txt in the directory, a request for LOG.TXT
    // opens log.txt.
    return directory.open_for_reading(existing_entry(directory, name));
}

void delete_file(const Directory& directory, std::string_view name) {
    directory.remove_file(existing_entry(directory, name));
}

FileIdentity identify_file(const Directory& directory, std::string_view name) {
    EntryStatus status = directory.status(existing_entry(directory, name));
    // The lookup goes by name alone, so the kind of the entry still has to be checked here.
    if (status.kind != EntryKind::regular)
        throw_dos_error(DosErrorCode::file_not_found);
    return status.identity;
}

File open_copy_target(const Directory& directory, std::string_view name, bool truncate) {
    if (name.empty())
        throw_dos_error(DosErrorCode::path_file_access_error);
    File file;
    for (int attempt = 0; !file.is_open(); ++attempt) {
        if (std::optional<std::string> found = find_entry(directory, name)) {
            file = directory.open_for_writing(*found);
        } else {
            try {
                file = directory.create_new(name, NewFileAccess::shared);
            } catch (const DosError&) {
                // Made by someone else since the lookup: take it as found.
                if (attempt > 0)
                    throw;
            }
        }
    }
    if (truncate)
        file.truncate(0);
    return file;
}

} // namespace vek
