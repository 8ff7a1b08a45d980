// Files by DOS rules, on top of the file-system layer: a DOS name is a
// directory prefix, opened once as the operator wrote it, and a bare file
// name looked up in it without regard to case. Only regular, non-hidden
// files are files, and a read-only file refuses deletion.
#pragma once

#include "file_system.h"

#include <optional>
#include <string>
#include <string_view>

namespace vek {

// The directory that a DOS prefix leads to, "" being the current one: the
// directory part of `dos_name` (up to its last "\" or "/"), each component
// matched without regard to case. Throws DosError ("Path not found").
Directory open_directory_of(std::string_view dos_name);

// The same, where the program runs as root only along a way that no one
// else can change (Directory::open_on_safe_way). Throws UnsafeWayError or
// DosError.
Directory open_directory_on_safe_way(std::string_view dos_name);

// The entry that a bare DOS name denotes: the one of that exact name, else
// the first in byte order that equals it without regard to case.
std::optional<std::string> find_entry(const Directory& directory, std::string_view name);

// The entry to write under a bare DOS name: the one it denotes, else the
// name as written, for a new file.
std::string entry_for_writing(const Directory& directory, std::string_view name);

// Opens a file for reading. A link, a directory, FIFO, device or socket
// under the name, a hidden file or a missing one is "File not found"; the
// open never waits on a FIFO. Throws DosError.
File open_for_reading(const Directory& directory, std::string_view name);

// Deletes a regular, non-hidden file whose owner write bit is set; anything
// else fails and stays. Throws DosError.
void delete_file(const Directory& directory, std::string_view name);

// The file a copy goes to, never reached through a link and never anything
// but a regular file whose read-only bit is clear: the one a bare DOS name
// denotes in `directory`, else a new file made under the name as written;
// emptied first where `truncate`. Throws DosError.
File open_copy_target(const Directory& directory, std::string_view name, bool truncate);

// The identity of a regular, non-hidden file; throws DosError otherwise.
FileIdentity identify_file(const Directory& directory, std::string_view name);

} // namespace vek
