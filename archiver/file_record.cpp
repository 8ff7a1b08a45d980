/*
 * Turns a file's record into an extra block of an index record and back. Writing and reading share
 * one little-endian layout with fixed offsets, so a change to a field's order or width must be
 * made in both, and in the sizes above them.
 */
#include "file_record.h"

#include "zip_format.h"

namespace vek {
namespace {

// "VK", an extra block id that no registered block uses.
constexpr std::uint16_t record_id = 0x4b56;
constexpr std::uint8_t record_version = 2;
// Version, five fields of 8 bytes, CRC and generation: 53 bytes.
constexpr std::size_t record_size = 1 + 8 + 8 + 8 + 8 + 8 + 4 + 8;
// The first version had no generation.
constexpr std::uint8_t first_version = 1;
// 45 bytes. The generation comes last, so the fields before it keep their offsets in both
// versions.
constexpr std::size_t first_size = record_size - 8;

} // namespace

FileRecord FileRecord::of(const FileIdentity& file, std::uint64_t taken, std::uint32_t crc) {
    // Filled by position: this order must follow the members' declaration, or integers of one type
    // would swap unnoticed.
    return FileRecord{file.device,      file.inode, file.born_ns, file.generation,
                      file.modified_ns, taken,      crc};
}

bool FileRecord::names(const FileIdentity& file) const {
    return part().file.proved_same_file(file);
}

StoredPart FileRecord::part() const {
    StoredPart part;
    part.file.device = device;
    part.file.inode = inode;
    part.file.born_ns = born_ns;
    part.file.generation = generation;
    part.file.modified_ns = modified_ns;
    part.taken = taken;
    part.crc = crc;
    return part;
}

std::vector<std::uint8_t> file_record_block(const FileRecord& record) {
    std::vector<std::uint8_t> block;
    block.reserve(4 + record_size);
    zip::put_le(block, record_id, 2);
    // The length leaves out the id and itself: 53 here, in a block of 57 bytes.
    zip::put_le(block, record_size, 2);
    zip::put_le(block, record_version, 1);
    zip::put_le(block, record.device, 8);
    zip::put_le(block, record.inode, 8);
    zip::put_le(block, static_cast<std::uint64_t>(record.born_ns), 8);
    zip::put_le(block, static_cast<std::uint64_t>(record.modified_ns), 8);
    zip::put_le(block, record.taken, 8);
    zip::put_le(block, record.crc, 4);
    zip::put_le(block, record.generation, 8);
    return block;
}

std::optional<FileRecord> file_record_in(std::span<const std::uint8_t> extra) {
    std::optional<FileRecord> found;
    zip::walk_extra(extra, [&](const zip::ExtraBlock& block) {
        const std::uint8_t* data = block.data.data();
        // The length is tested first, so an empty block's version byte is never read.
        const bool current = block.data.size() == record_size && data[0] == record_version;
        const bool first = block.data.size() == first_size && data[0] == first_version;
        if (block.id != record_id || (!current && !first))
            return false;
        FileRecord record;
        record.device = zip::le64(data + 1);
        record.inode = zip::le64(data + 9);
        record.born_ns = static_cast<std::int64_t>(zip::le64(data + 17));
        record.modified_ns = static_cast<std::int64_t>(zip::le64(data + 25));
        record.taken = zip::le64(data + 33);
        record.crc = zip::le32(data + 41);
        // A first-version block ends at byte 45, so reading a generation there would run past it.
        record.generation = current ? zip::le64(data + 45) : 0;
        found = record;
        return true;
    });
    return found;
}

} // namespace vek
