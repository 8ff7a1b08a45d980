// The archive as a file on disk, as the zip writer writes it. Writing is
// fenced: nothing is written before the owner allows it,
// nothing below the offset it allows, and nothing at all once the work has
// been abandoned, so that a failure can never touch the part of the archive
// that the rollback record does not hold.
#pragma once

#include "byte_source.h"
#include "dos_error.h"
#include "file_system.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vek {

class ArchiveFile {
  public:
    enum class Mode {
        read,   // an existing archive, read only
        update, // an existing archive, read and written in place
        create, // a new file that must not exist yet
    };

    // The file `name` of `directory`, never through a link: an existing
    // regular file for read or update (a link or anything else is refused),
    // or a new one made under a free name. Throws DosError.
    ArchiveFile(const Directory& directory, const std::string& name, Mode mode);
    ArchiveFile(ArchiveFile&&) = default;
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;

    // The open file itself, for reads and for writes past the fence.
    File& file() { return file_; }
    const File& file() const { return file_; }
    FileIdentity identity() const { return file_.identity(); }
    // Gives it who may read and write `other`. Throws DosError.
    void take_permissions_of(const ArchiveFile& other) { file_.take_permissions_of(other.file_); }
    std::uint64_t position() const { return position_; }
    // Moves the position, where the next write goes.
    void move_to(std::uint64_t offset) { position_ = offset; }
    // The length of the file now. Throws DosError.
    std::uint64_t length() const;

    // Lets writes reach the file from `offset` on; a new file allows them
    // from the start.
    void allow_writes_from(std::uint64_t offset);
    // `was` holds what the file held before, from its start() to its end():
    // a page of it written again with the bytes it holds is left as it is,
    // so that an entry that keeps its place costs no writes. Nothing when
    // `was` is null.
    void skip_unchanged_against(const ByteSource* was) { was_ = was; }
    // Refuses every later write and leaves the file as it is when closed:
    // what was written and not yet flushed to it is dropped.
    void abandon() {
        abandoned_ = true;
        pending_.clear();
    }

    // Writes at the position and moves it on, fenced and gathered: the
    // headers' fields and the sizes filled in afterwards reach the file in
    // large pieces. False when the write fails.
    bool write(std::span<const std::uint8_t> data);
    // Writes at `offset`, the position staying where it is.
    bool write_at(std::uint64_t offset, std::span<const std::uint8_t> data);
    // Ends a written file at the position and, `durably`, flushes it to
    // disk. False when that fails.
    bool close(bool durably);

    // What the first failed read or write met, nothing when none failed.
    std::optional<DosErrorCode> failure() const { return failure_; }

  private:
    friend struct ArchiveFileWrites;

    File file_;
    bool writable_ = false;
    bool writes_allowed_ = false;
    bool abandoned_ = false;
    std::uint64_t write_floor_ = 0;
    std::uint64_t position_ = 0;
    std::optional<DosErrorCode> failure_;
    std::vector<std::uint8_t> pending_; // written, not yet in the file
    std::uint64_t pending_start_ = 0;
    const ByteSource* was_ = nullptr;
    std::vector<std::uint8_t> compared_; // what the file held under the pending bytes
};

// Reads all of `size` bytes at `offset`, or throws ArchiverError with `name`
// (a file that ends early became shorter while it was read).
void read_exactly_at(const File& file, std::uint8_t* data, std::size_t size, std::uint64_t offset,
                     const std::string& name);

} // namespace vek
