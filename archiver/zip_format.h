// The zip format's records as both the reader and the writer see them: their
// signatures and fixed lengths, and the little-endian numbers they are made of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vek::zip {

constexpr std::uint32_t local_header_signature = 0x04034b50;
constexpr std::uint32_t central_header_signature = 0x02014b50;
constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint32_t descriptor_signature = 0x08074b50;

constexpr std::size_t local_header_size = 30;   // before the name and extra field
constexpr std::size_t central_header_size = 46; // before the name, extra field and comment
constexpr std::size_t end_size = 22;            // before the archive's comment
constexpr std::size_t zip64_end_size = 56;
constexpr std::size_t zip64_locator_size = 20;
constexpr std::size_t longest_comment = 0xffff;
// The shortest data descriptor, a CRC and two 32-bit sizes; others add a
// signature or 64-bit sizes, so a descriptor takes 12 to 24 bytes.
constexpr std::uint64_t shortest_descriptor = 12;

// Where each field lies in a record's fixed part, from its signature on.
namespace local_field {
constexpr std::size_t version_needed = 4;
constexpr std::size_t flag = 6;
constexpr std::size_t method = 8;
constexpr std::size_t dos_date = 10;
constexpr std::size_t crc = 14;
constexpr std::size_t compressed_size = 18;
constexpr std::size_t size = 22;
constexpr std::size_t name_length = 26;
constexpr std::size_t extra_length = 28;
} // namespace local_field

namespace central_field {
constexpr std::size_t version_made_by = 4;
constexpr std::size_t version_needed = 6;
constexpr std::size_t flag = 8;
constexpr std::size_t method = 10;
constexpr std::size_t dos_date = 12;
constexpr std::size_t crc = 16;
constexpr std::size_t compressed_size = 20;
constexpr std::size_t size = 24;
constexpr std::size_t name_length = 28;
constexpr std::size_t extra_length = 30;
constexpr std::size_t comment_length = 32;
constexpr std::size_t disk = 34;
constexpr std::size_t internal_attributes = 36;
constexpr std::size_t external_attributes = 38;
constexpr std::size_t local_offset = 42;
} // namespace central_field

namespace end_field {
constexpr std::size_t disk = 4;
constexpr std::size_t index_disk = 6;
constexpr std::size_t count_on_disk = 8;
constexpr std::size_t count = 10;
constexpr std::size_t index_size = 12;
constexpr std::size_t index_offset = 16;
constexpr std::size_t comment_length = 20;
} // namespace end_field

namespace zip64_end_field {
constexpr std::size_t record_size = 4; // of what follows this field
constexpr std::size_t version_needed = 14;
constexpr std::size_t disk = 16;
constexpr std::size_t index_disk = 20;
constexpr std::size_t count_on_disk = 24;
constexpr std::size_t count = 32;
constexpr std::size_t index_size = 40;
constexpr std::size_t index_offset = 48;
} // namespace zip64_end_field

namespace locator_field {
constexpr std::size_t end_disk = 4; // the disk of the zip64 end record
constexpr std::size_t end_offset = 8;
constexpr std::size_t disks = 16;
} // namespace locator_field

// The extra block that holds what a classic field cannot.
constexpr std::uint16_t zip64_extra_id = 0x0001;
// A classic field at these values says "see the zip64 record".
constexpr std::uint64_t classic_count_limit = 0xffff;
constexpr std::uint64_t classic_size_limit = 0xffffffff;

// The methods this program reads; it writes only the second.
constexpr std::uint16_t method_stored = 0;
constexpr std::uint16_t method_deflated = 8;

// General purpose flag bits.
constexpr std::uint16_t flag_encrypted = 0x0001;
constexpr std::uint16_t flag_level_bits = 0x0006;
constexpr std::uint16_t flag_data_descriptor = 0x0008;
constexpr std::uint16_t flag_utf8_name = 0x0800; // the name (and comment) is UTF-8

// The high byte of "version made by": whose attributes the external
// attributes' high half holds. An entry made on Unix holds the file's mode
// there, its DOS attributes in the low half.
constexpr std::uint16_t made_on_dos = 0;
constexpr std::uint16_t made_on_unix = 3;
// The version of the format this program writes (2.0), in the low byte.
constexpr std::uint16_t version_written = 20;

// DOS attributes in the low half of the external attributes.
constexpr std::uint32_t dos_read_only = 0x01;
constexpr std::uint32_t dos_archive = 0x20;
// A regular file's type bits in a Unix mode.
constexpr std::uint32_t unix_regular_file = 0100000;

// The version needed to read an archive whose index is encrypted, as its
// zip64 end record gives it (6.2).
constexpr std::uint16_t version_of_encrypted_index = 62;

inline std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

inline std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline std::uint64_t le64(const std::uint8_t* p) {
    return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

// Appends `value` as `width` little-endian bytes.
inline void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Stores `value` as `width` little-endian bytes at `at`.
inline void store_le(std::uint8_t* at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// One block of an extra field: its id, its data, and the whole of it with
// its four bytes of id and length.
struct ExtraBlock {
    std::uint16_t id = 0;
    std::span<const std::uint8_t> data;
    std::span<const std::uint8_t> whole;
};

// Calls `visit` with each block of `extra` in order, until it returns true.
// The field comes from an archive as it was found, so each length is
// checked: bytes that make no whole block (padding, or damage) end the walk.
template <class Visit> void walk_extra(std::span<const std::uint8_t> extra, Visit visit) {
    for (std::size_t at = 0; extra.size() - at >= 4;) {
        const std::size_t length = le16(extra.data() + at + 2);
        if (length > extra.size() - at - 4)
            return;
        const ExtraBlock block{le16(extra.data() + at), extra.subspan(at + 4, length),
                               extra.subspan(at, 4 + length)};
        if (visit(block))
            return;
        at += 4 + length;
    }
}

// The data of the first block of `id` in `extra`, if there is one.
inline std::optional<std::span<const std::uint8_t>> find_extra(std::span<const std::uint8_t> extra,
                                                               std::uint16_t id) {
    std::optional<std::span<const std::uint8_t>> found;
    walk_extra(extra, [&](const ExtraBlock& block) {
        if (block.id == id)
            found = block.data;
        return found.has_value();
    });
    return found;
}

} // namespace vek::zip
