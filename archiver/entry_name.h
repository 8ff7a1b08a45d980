// What makes a name an entry's: one that names a file of the archive's
// directory and nothing else, for what pkzip stores; and for what other
// tools stored, any name that stays inside the folder it is extracted to.
#pragma once

#include <string_view>

namespace vek {

// What keeps a name from being an entry's: a NUL, or a reach into another
// directory (a "/", a "\", or "." or ".." as the whole name). pkzip never
// stores a file under such a name.
enum class EntryNameFault { none, nul, not_bare };
EntryNameFault entry_name_fault(std::string_view name);

// What keeps a name that an archive holds from being kept: a NUL, or a
// path that leads out of the folder it is extracted to (".." as one of its
// parts, a leading "/" or "\", or a drive letter). Folders and paths
// inside, as in "META-INF/" or "dir/file", are another tool's entries like
// any other. The index check refuses an index that holds such a name.
enum class HeldNameFault { none, nul, outside };
HeldNameFault held_name_fault(std::string_view name);

// Whether a name is UTF-8 with a byte beyond ASCII: such a name is marked
// as UTF-8, so that readers show it as the file system has it. A name of
// other bytes goes as it stands, unmarked.
bool is_utf8_beyond_ascii(std::string_view name);

} // namespace vek
