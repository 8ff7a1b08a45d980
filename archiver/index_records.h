// The second stage of the index check: the index's records, each read into
// an entry and checked on its own.
#pragma once

#include "end_records.h"
#include "entry_info.h"
#include "file_system.h"

#include <string>
#include <vector>

namespace vek {

// Appends to `entries` each record of the index of `file` where `end` says
// it lies, its zip64 values in place of the classic fields that call for
// them. Throws ArchiverError with one line that names the first fault found
// (and the entry it is in); `shown` names the archive.
void read_index_records(const File& file, const EndRecords& end, const std::string& shown,
                        std::vector<EntryInfo>& entries);

} // namespace vek
