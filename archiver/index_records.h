// The second stage of the index check: the index's records, each read into
// an entry and checked on its own.
#pragma once

#include "end_records.h"
#include "entry_info.h"
#include "file_system.h"

#include <cstddef>
#include <string>
#include <vector>

namespace vek {

// What reading the records found of the entries checked before.
struct RecordsRead {
    // Per entry: whether its record still places it as it was checked, so
    // that its local header need not be read again.
    std::vector<bool> placed;
    // The entries checked before whose records now say anything else of
    // them, in the index's order.
    std::vector<std::size_t> changed;
};

// Reads into `entries` each record of the index of `file` where `end` says
// it lies, its zip64 values in place of the classic fields that call for
// them. The first `unchanged` of `entries` are the index's first entries as
// an earlier check found them: one whose record says the same of it stays
// as it is, its data placed; any other becomes what its record says. The
// rest of `entries` is room, read over. Throws ArchiverError with one line
// that names the first fault found (and the entry it is in); `shown` names
// the archive.
RecordsRead read_index_records(const File& file, const EndRecords& end, const std::string& shown,
                               std::vector<EntryInfo>& entries, std::size_t unchanged = 0);

} // namespace vek
