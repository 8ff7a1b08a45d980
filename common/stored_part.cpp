#include "stored_part.h"

#include "dos_error.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <climits>
#include <cstdint>
#include <vector>
#include <zlib.h>

namespace vek {
namespace {

constexpr std::size_t crc_chunk = std::size_t{1} << 20;

} // namespace

bool proves_stored(const File& file, const FileIdentity& now, const StoredPart& part) {
    if (!now.proved_same_file(part.file) || static_cast<std::uint64_t>(now.size) < part.taken)
        return false;
    return crc_of(file, part.taken) == part.crc;
}

std::string text_of(const StoredPart& part) {
    const FileIdentity& f = part.file;
    return std::to_string(f.device) + " " + std::to_string(f.inode) + " " +
           std::to_string(f.born_ns) + " " + std::to_string(f.generation) + " " +
           std::to_string(part.taken) + " " + std::to_string(part.crc);
}

std::optional<StoredPart> stored_part_in(std::string_view text) {
    StoredPart part;
    std::uint64_t crc = 0;
    const char* at = text.data();
    const char* end = text.data() + text.size();
    auto number = [&](auto& value, bool last) {
        auto [stop, error] = std::from_chars(at, end, value);
        if (error != std::errc() || stop == at ||
            (last ? stop != end : stop == end || *stop != ' '))
            return false;
        at = last ? stop : stop + 1;
        return true;
    };
    if (!number(part.file.device, false) || !number(part.file.inode, false) ||
        !number(part.file.born_ns, false) || !number(part.file.generation, false) ||
        !number(part.taken, false) || !number(crc, true) || crc > UINT32_MAX)
        return std::nullopt;
    part.crc = static_cast<std::uint32_t>(crc);
    return part;
}

std::uint32_t crc_of(const File& file, std::uint64_t length, std::int64_t offset,
                     std::uint32_t crc) {
    assert(offset >= 0);
    std::vector<unsigned char> buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(length, crc_chunk)));
    uLong sum = crc;
    for (std::uint64_t done = 0; done < length;) {
        const std::size_t part =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
        if (!file.read_exactly_at(buffer.data(), part, offset + static_cast<std::int64_t>(done)))
            throw_dos_error(DosErrorCode::device_io_error);
        sum = crc32_z(sum, buffer.data(), part);
        done += part;
    }
    return static_cast<std::uint32_t>(sum);
}

std::uint32_t crc_joined(std::uint32_t first, std::uint32_t second, std::uint64_t second_length) {
    return static_cast<std::uint32_t>(
        crc32_combine64(first, second, static_cast<z_off64_t>(second_length)));
}

} // namespace vek
