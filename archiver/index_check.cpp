/*
 * Checks an index in stages, each working from the one before: the end records place the index,
 * its records fill the entries, and those lead to the local headers, unless an earlier night's
 * record vouches for them.
 */
#include "index_check.h"

#include "archiver_error.h"
#include "end_records.h"
#include "index_records.h"
#include "local_headers.h"

namespace vek {

CheckedIndex read_checked_index(const File& file, std::uint64_t length, const std::string& shown,
                                std::vector<EntryInfo> entries, std::size_t unchanged,
                                const CheckedRecord* known) {
    EndRecords end = read_end_records(file, length, shown);
    CheckedIndex index;
    index.offset = end.offset;
    index.size = end.size;
    index.comment = std::move(end.comment);
    index.entries = std::move(entries);
    RecordsRead read = read_index_records(file, end, shown, index.entries, unchanged);
    index.changed = std::move(read.changed);
    // Asked only now, as the comparison needs the entries just read; without a known record the
    // file's identity is not looked up at all.
    if (known && known->describes(doing("cannot read " + shown, [&] { return file.identity(); }),
                                  end.offset, index.entries)) {
        known->place_data(index.entries);
        check_entry_places(index.entries, shown);
        index.headers_known = true;
    } else {
        check_local_headers(file, length, end.offset, shown, read.placed, index.entries);
    }
    return index;
}

} // namespace vek
