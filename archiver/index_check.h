// An archive's index read and checked before anything trusts it: the end
// records, every index record, and every entry's local header, which must
// agree with one another. Only what the index says is read, never an
// entry's data, so a night that only adds stays as cheap as the night.
#pragma once

#include "checked_record.h"
#include "dos_name.h"
#include "entry_info.h"
#include "entry_name.h"
#include "file_system.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vek {

struct CheckedIndex {
    std::vector<EntryInfo> entries;
    std::string comment;
    std::uint64_t offset = 0; // where the index begins: new entries go there
    std::uint64_t size = 0;
    bool headers_known = false; // taken from the last night's record, not read
    // Of the entries checked before, those the index now says anything
    // else of.
    std::vector<std::size_t> changed;
};

// Reads the index of the archive open as `file`, `length` bytes long. Throws
// ArchiverError with one line that names the first fault found (and the
// entry it is in); `shown` names the archive.
//
// The first `unchanged` of `entries` are the first entries of the index as
// an earlier check found them, where nothing has been written since: a
// record that describes one of them as it was, in its place, has its local
// header taken as checked rather than read again, so an archive added to
// is read back at the cost of what was written. They are read over in
// place, as is the rest of `entries`, storage that a reader of many entries
// given the vector of another that is done with its own is spared making
// anew.
//
// `known` is what the last night proved of the archive it left: where it
// describes this very archive, no local header is read again.
CheckedIndex read_checked_index(const File& file, std::uint64_t length, const std::string& shown,
                                std::vector<EntryInfo> entries = {}, std::size_t unchanged = 0,
                                const CheckedRecord* known = nullptr);

} // namespace vek
