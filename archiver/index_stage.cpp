/*
 * Gives the index check one way to read and one way to fail, an entry's fault passing through
 * index_damaged so that both messages begin alike.
 */
#include "index_stage.h"

#include "archiver_error.h"
#include "dos_name.h"

namespace vek {

std::size_t read_index_bytes(const File& file, std::uint8_t* buffer, std::size_t size,
                             std::uint64_t offset, const std::string& shown) {
    // A short read is returned, not thrown, so callers compare the count themselves.
    return doing("cannot read " + shown,
                 [&] { return file.read_at(buffer, size, static_cast<std::int64_t>(offset)); });
}

void index_damaged(const std::string& shown, const std::string& fault) {
    throw ArchiverError("the index of " + shown + " is damaged: " + fault);
}

void entry_damaged(const std::string& shown, const EntryInfo& entry, const std::string& fault) {
    index_damaged(shown, "entry " + printable_name(entry.name) + " " + fault);
}

} // namespace vek
