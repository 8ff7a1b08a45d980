// The third stage of the index check: each entry's local header, which must
// agree with its index record, and the entries' places, which must not
// overlap.
#pragma once

#include "entry_info.h"
#include "file_system.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vek {

// Checks the local header of each of `entries` in the archive `file`,
// `length` bytes long, whose index begins at `index_offset`, and sets where
// each entry's data begins, but for those that `placed` says were checked
// before where they still are (their data placed then). Throws
// ArchiverError with one line that names the first fault in the index's
// order; `shown` names the archive.
void check_local_headers(const File& file, std::uint64_t length, std::uint64_t index_offset,
                         const std::string& shown, const std::vector<bool>& placed,
                         std::vector<EntryInfo>& entries);

// Checks that each of `entries`, its data placed, ends before the next
// begins. Throws ArchiverError as check_local_headers() does.
void check_entry_places(const std::vector<EntryInfo>& entries, const std::string& shown);

} // namespace vek
