// An entry of an archive as its index record and its local header describe
// it: what the index check gives, and what the reader, the plan and the
// writers work from.
#pragma once

#include "packed_bytes.h"

#include <cstdint>
#include <string>

namespace vek {

struct EntryInfo {
    std::string name;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    std::uint32_t dos_date = 0;
    std::uint16_t method = 0;
    std::uint16_t flag = 0;
    std::uint16_t version_made_by = 0;
    std::uint16_t internal_attributes = 0;
    std::uint32_t external_attributes = 0;
    PackedBytes central_extra;
    PackedBytes comment;
    std::uint64_t local_offset = 0; // its local header
    std::uint64_t data_offset = 0;  // its data, behind the local header
};

} // namespace vek
