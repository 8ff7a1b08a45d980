// What makes a name an entry's: one that names a file of the archive's
// directory and nothing else.
#pragma once

#include <string_view>

namespace vek {

// What keeps a name from being an entry's: a NUL, or a reach into another
// directory (a "/", a "\", or "." or ".." as the whole name). The index
// check refuses an index that holds such a name, so pkzip never stores a
// file under one.
enum class EntryNameFault { none, nul, not_bare };
EntryNameFault entry_name_fault(std::string_view name);

} // namespace vek
