// The rollback record: what an archive held from the point where new
// entries are written in place, and its length, so that the archive can be
// brought back to its old state after a failure or a crash.
#pragma once

#include "file_system.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vek {

struct RollbackRecord {
    // The archive it is for: a record is applied to that file only.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t length = 0;       // the archive's old length
    std::uint64_t offset = 0;       // where writing begins
    std::vector<std::uint8_t> tail; // the old bytes from `offset` to `length`
};

// Writes the record as `name` in `directory`, complete or not at all: under
// a fresh name, flushed, renamed into place, the directory flushed; a link
// or anything but a regular file under the name is refused.
// Throws ArchiverError; `shown` names the archive in messages.
void write_rollback_record(const Directory& directory, const std::string& name,
                           const RollbackRecord& record, const std::string& shown);

// The record `name` in `directory`, or nothing when there is none (a link
// or anything but a regular file under the name is none). Throws
// ArchiverError when it is damaged.
std::optional<RollbackRecord>
read_rollback_record(const Directory& directory, const std::string& name, const std::string& shown);

// Brings the archive `name` back to the state the record holds and flushes
// it; a link under the name, or a file other than the one the record is
// for, is refused and left as it is. Throws ArchiverError.
void restore_archive(const Directory& directory, const std::string& name,
                     const RollbackRecord& record, const std::string& shown);

// Removes a file of our own (a link under its name: the link) and flushes
// the directory. Throws ArchiverError.
void remove_durably(const Directory& directory, const std::string& name, const std::string& shown);

} // namespace vek
