// What the three stages of the index check share: the archive read at an
// offset, and the one line that names the first fault found.
#pragma once

#include "entry_info.h"
#include "file_system.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace vek {

// Reads what there is of `size` bytes at `offset`, fewer only at the end of
// the file. Throws ArchiverError on a read error; `shown` names the archive.
std::size_t read_index_bytes(const File& file, std::uint8_t* buffer, std::size_t size,
                             std::uint64_t offset, const std::string& shown);

// Throw ArchiverError: the index of `shown` is damaged by `fault`, found in
// `entry` for the second.
[[noreturn]] void index_damaged(const std::string& shown, const std::string& fault);
[[noreturn]] void entry_damaged(const std::string& shown, const EntryInfo& entry,
                                const std::string& fault);

} // namespace vek
