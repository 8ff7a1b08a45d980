// What a night proved of the archive it left: the archive's identity as it
// was then, size and times and all, and where each entry's data begins
// behind its local header. A night that finds the archive with that very
// identity finds it as it was left, every local header as checked, and
// reads only the index: a night that only adds then costs what it adds,
// whatever the archive holds and whether it is in the cache or not.
#pragma once

#include "entry_info.h"
#include "file_system.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vek {

struct CheckedRecord {
    FileIdentity archive; // as it was when its check was done
    std::uint64_t index_offset = 0;
    // Each entry's local header, in the index's order: its length.
    std::vector<std::uint32_t> header_lengths;

    // Whether it describes the archive open as `file`, whose index begins
    // at `index_offset` and lists `entries`.
    bool describes(const FileIdentity& file, std::uint64_t index_offset,
                   const std::vector<EntryInfo>& entries) const;
    // Sets where each entry's data begins, as the check found it.
    void place_data(std::vector<EntryInfo>& entries) const;
};

// The record of a check of `entries` in the archive open as `file`, which
// had the identity `before` when the check began: none when the archive has
// changed since, as what was checked may no longer be what is there.
std::optional<CheckedRecord> record_of_check(const FileIdentity& before, const File& file,
                                             std::uint64_t index_offset,
                                             const std::vector<EntryInfo>& entries);

// The record `name` in `directory`, where it is one of ours: made by the
// running user or root, complete. Anything else is none, and the archive is
// then checked whole.
std::optional<CheckedRecord> read_checked_record(const Directory& directory,
                                                 const std::string& name);

// Puts the record in place whole. A record that cannot be written is no
// fault of the night's: the next night checks the archive whole. Nor is one
// that a crash takes, so it is not flushed: what a crash leaves under the
// name is the earlier record, none, or one cut short, and none of those
// describes the archive as it then is.
void write_checked_record(const Directory& directory, const std::string& name,
                          const CheckedRecord& record);

// Removes the record, and what a stopped write of it left, where it no
// longer describes the archive. A failure is no fault of the night's.
void forget_checked_record(const Directory& directory, const std::string& name);

} // namespace vek
