// What is already stored of a file, and the one proof that a file is still
// that file: every decision that drops bytes (a file skipped as stored, only
// a file's new end stored, a transfer taken back) asks it. A record names
// the file by its inode and what tells that inode's files apart (a birth, a
// generation), and covers its first bytes by their CRC; both must hold of
// the file as it is now, or the bytes are kept.
#pragma once

#include "file_system.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vek {

struct StoredPart {
    FileIdentity file;       // the file as it was when its bytes were taken
    std::uint64_t taken = 0; // how many of its first bytes are stored
    std::uint32_t crc = 0;   // the CRC-32 of those bytes
    bool operator==(const StoredPart&) const = default;
};

// Whether `file`, open now as `now`, is proved the very file that `part`
// names and still begins with the bytes it covers. Those bytes are read only
// once the identity holds. Throws DosError when the file cannot be read.
bool proves_stored(const File& file, const FileIdentity& now, const StoredPart& part);

// The environment entry by which the collector tells the interpreter what
// of a log the history already holds, so that the copy begins where that
// part ends. The interpreter believes it only where it proves it of the
// file it copies; any other interpreter copies the whole log, which the
// collector then cuts back.
inline constexpr const char* stored_part_variable = "VEK_STORED_PART";

// A part as one line of numbers, and back; nothing from text that is not
// one.
std::string text_of(const StoredPart& part);
std::optional<StoredPart> stored_part_in(std::string_view text);

// The CRC-32 of `length` bytes of `file` from `offset`, after `crc` (the CRC
// of the bytes before them). Throws DosError, "Device I/O error" where the
// file ends first.
std::uint32_t crc_of(const File& file, std::uint64_t length, std::int64_t offset = 0,
                     std::uint32_t crc = 0);

// The CRC-32 of bytes whose first part has `first` and whose second part,
// `second_length` bytes long, has `second`.
std::uint32_t crc_joined(std::uint32_t first, std::uint32_t second, std::uint64_t second_length);

} // namespace vek
