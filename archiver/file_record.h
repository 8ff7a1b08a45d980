// The record an entry keeps of the file that last went into it: which file it
// was (device, inode, birth, generation), how it stood (its modification time), how many
// of its first bytes the entry holds and their CRC. What is already stored is
// known from this record, never guessed from the entry's content: the same
// text may well come twice in a day. The record is an extra block of our own
// in the entry's index record; other readers pass over it.
#pragma once

#include "file_system.h"
#include "stored_part.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vek {

struct FileRecord {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t born_ns = 0;      // 0 where the file system does not tell
    std::uint64_t generation = 0; // likewise
    std::int64_t modified_ns = 0;
    std::uint64_t taken = 0; // the file's first `taken` bytes end the entry
    std::uint32_t crc = 0;   // of those bytes
    bool operator==(const FileRecord&) const = default;

    // The record of `file` as it stood when its first `taken` bytes went in.
    static FileRecord of(const FileIdentity& file, std::uint64_t taken, std::uint32_t crc);
    // Whether `file` is proved the very file recorded (stored_part.h).
    bool names(const FileIdentity& file) const;
    // What the entry holds of the file, to prove against it as it is now.
    StoredPart part() const;
};

// The extra block of the index record that holds `record`.
std::vector<std::uint8_t> file_record_block(const FileRecord& record);

// The record in an index record's extra field; nothing when it holds none,
// or only one of another version or length. A record of the first version,
// written before generations were kept, reads with none.
std::optional<FileRecord> file_record_in(std::span<const std::uint8_t> extra);

} // namespace vek
