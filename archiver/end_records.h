// The first stage of the index check: the records at an archive's end that
// say where its index lies and how many entries it holds.
#pragma once

#include "file_system.h"

#include <cstdint>
#include <string>

namespace vek {

struct EndRecords {
    std::uint64_t count = 0;     // of the index's records
    std::uint64_t size = 0;      // of the index's records, together
    std::uint64_t offset = 0;    // where the index begins
    std::uint64_t index_end = 0; // where the end records begin
    std::string comment;         // the archive's own
};

// Finds the end record of the archive open as `file`, `length` bytes long,
// and the zip64 locator and end record before it where there are, and
// checks that they agree. Throws ArchiverError with one line; `shown` names
// the archive.
EndRecords read_end_records(const File& file, std::uint64_t length, const std::string& shown);

} // namespace vek
