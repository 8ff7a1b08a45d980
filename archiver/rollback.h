// The rollback record: what an archive held from the point where writing in
// place begins, and its length, so that the archive can be brought back to
// its old state after a failure or a crash. It holds the old index when new
// entries are added behind the last one, or the old tail (its last entries
// and the index) when those entries are written anew.
#pragma once

#include "archive_site.h"
#include "archiver_error.h"
#include "byte_source.h"
#include "file_system.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vek {

struct RollbackRecord {
    // The archive it is for: a record is applied to that file only.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t length = 0; // the archive's old length
    std::uint64_t offset = 0; // where writing begins
    bool operator==(const RollbackRecord&) const = default;
};

// The name a record is written under before it is renamed into place.
std::string passing_record_name(const std::string& name);

// A record open to read, and what its check found in it.
struct OpenRecord {
    File file;
    RollbackRecord record;
};

// Saves the archive's bytes from the record's offset to its length, read
// from `archive`, as `name` in `directory`, complete or not at all: under a
// passing name, flushed and read back whole, renamed into place, the
// directory flushed; a link or anything but a regular file under the name
// is refused. Gives the record open to read, the very file written: what
// is read from it later in the run is what was saved, whatever comes to
// stand under its name meanwhile. Throws ArchiverError; `shown` names the
// archive in messages.
File write_rollback_record(const Directory& directory, const std::string& name, const File& archive,
                           const RollbackRecord& record, const std::string& shown);

// The record `name` in `directory`, open and checked whole, or nothing when
// there is none (a link, anything but a regular file, or a file another
// user made under the name is none). Throws ArchiverError when it is
// damaged.
std::optional<OpenRecord> read_rollback_record(const Directory& directory, const std::string& name,
                                               const std::string& shown);

// Brings the archive `name` back to the state the record open as `saved`
// holds and flushes it; a link under the name is refused. A file other than
// the one the record names is refused and left as it is; an archive shorter
// than where the record's bytes go is not the one it was made of: refused
// as a damaged record. Throws ArchiverError.
void restore_archive(const Directory& directory, const std::string& name, const File& saved,
                     const RollbackRecord& record, const std::string& shown);

// The archive's old bytes from the record's offset on, read from the record
// open as `saved` while the archive's own are written over.
class SavedTail : public ByteSource {
  public:
    SavedTail(const File& saved, const RollbackRecord& record, std::string shown);

    std::uint64_t start() const override { return record_.offset; }
    std::uint64_t end() const override { return record_.length; }
    void read(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;

  private:
    const File& file_;
    RollbackRecord record_;
    std::string shown_;
};

// Removes a file of our own (a link under its name: the link) and flushes
// the directory. Throws ArchiverError.
void remove_durably(const Directory& directory, const std::string& name, const std::string& shown);

// Writing in place behind a rollback record: the record is written when the
// guard is made, removed by commit(), and the archive put back from it when
// the guard is dropped uncommitted.
class RollbackGuard {
  public:
    // Saves what `archive`, the site's archive open for writing, holds from
    // `offset` on. Throws ArchiverError.
    RollbackGuard(const ArchiveSite& site, const File& archive, std::uint64_t offset);
    ~RollbackGuard();
    RollbackGuard(const RollbackGuard&) = delete;
    RollbackGuard& operator=(const RollbackGuard&) = delete;

    const RollbackRecord& record() const { return record_; }
    // The record as written, open to read.
    const File& saved() const { return saved_; }
    // The night is in place: the record goes. Throws ArchiverError.
    void commit();
    // The night failed with `error`: the archive is put back and the record
    // removed. Gives the error to throw, which also tells when putting back
    // failed (the next run then does it).
    ArchiverError restore_after(const ArchiverError& error);
    // Only in a handler: restore_after() the ArchiverError being handled,
    // thrown; any other failure goes on as it is, and the guard's end puts
    // the archive back.
    [[noreturn]] void restore_after_current();

  private:
    const ArchiveSite& site_;
    RollbackRecord record_;
    File saved_;
    bool done_ = false;
};

} // namespace vek
