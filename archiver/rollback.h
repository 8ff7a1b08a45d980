// The rollback record: what an archive held from the point where new
// entries are written in place, and its length, so that the archive can be
// brought back to its old state after a failure or a crash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vek {

struct RollbackRecord {
    std::uint64_t length = 0;       // the archive's old length
    std::uint64_t offset = 0;       // where writing begins
    std::vector<std::uint8_t> tail; // the old bytes from `offset` to `length`
};

// Writes the record under `path`, complete or not at all: beside it under a
// passing name, flushed, renamed into place, the directory flushed.
// Throws ArchiverError; `shown` names the archive in messages.
void write_rollback_record(const std::string& path, const RollbackRecord& record,
                           const std::string& shown);

// The record under `path`, or nothing when there is none. Throws ArchiverError
// when it is damaged.
std::optional<RollbackRecord> read_rollback_record(const std::string& path,
                                                   const std::string& shown);

// Brings the archive back to the state the record holds and flushes it.
// Throws ArchiverError.
void restore_archive(const std::string& archive_path, const RollbackRecord& record,
                     const std::string& shown);

// Removes a file and flushes its directory. Throws ArchiverError.
void remove_durably(const std::string& path, const std::string& shown);

} // namespace vek
