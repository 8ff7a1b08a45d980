// The rollback record: what an archive held from the point where writing in
// place begins, and its length, so that the archive can be brought back to
// its old state after a failure or a crash. It holds the old index when new
// entries are added behind the last one, or the old tail (its last entries
// and the index) when those entries are written anew.
#pragma once

#include "byte_source.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vek {

struct RollbackRecord {
    std::uint64_t length = 0; // the archive's old length
    std::uint64_t offset = 0; // where writing begins
};

// Saves the archive's bytes from `offset` to `length`, read from `archive`,
// under `path`, complete or not at all: beside it under a passing name,
// flushed, renamed into place, the directory flushed, and read back whole.
// Throws ArchiverError; `shown` names the archive in messages.
void write_rollback_record(const std::string& path, int archive, const RollbackRecord& record,
                           const std::string& shown);

// The record under `path`, checked whole, or nothing when there is none.
// Throws ArchiverError when it is damaged.
std::optional<RollbackRecord> read_rollback_record(const std::string& path,
                                                   const std::string& shown);

// Brings the archive back to the state the record under `record_path` holds
// and flushes it. An archive shorter than where the record's bytes go is
// not the one it was made of: refused as a damaged record. Throws
// ArchiverError.
void restore_archive(const std::string& archive_path, const std::string& record_path,
                     const RollbackRecord& record, const std::string& shown);

// The archive's old bytes from the record's offset on, read from the record
// while the archive's own are written over.
class SavedTail : public ByteSource {
  public:
    // Throws ArchiverError.
    SavedTail(const std::string& record_path, const RollbackRecord& record, std::string shown);
    ~SavedTail();
    SavedTail(const SavedTail&) = delete;
    SavedTail& operator=(const SavedTail&) = delete;

    std::uint64_t start() const override { return record_.offset; }
    std::uint64_t end() const override { return record_.length; }
    void read(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;

  private:
    int fd_ = -1;
    RollbackRecord record_;
    std::string shown_;
};

// Removes a file and flushes its directory. Throws ArchiverError.
void remove_durably(const std::string& path, const std::string& shown);

} // namespace vek
