#include "old_ends.h"

#include "stored_entry.h"
#include "zip_format.h"

#include <algorithm>
#include <cassert>

namespace vek {
namespace {

std::optional<FinalBlock> end_of(const ByteSource& bytes, const EntryInfo& entry,
                                 const std::string& shown) {
    if (entry.method != zip::method_deflated || (entry.flag & zip::flag_encrypted) ||
        entry.compressed_size == 0)
        return std::nullopt;
    StoredEntry stored(bytes, entry, entry.local_offset, shown);
    std::optional<FinalBlock> block = find_final_block(
        entry.compressed_size, [&](std::span<std::uint8_t> buffer) { stored.read_stored(buffer); });
    // Deflate data that inflate to other content than the entry's record
    // says are the old archive's fault, found before the night goes on
    // from them.
    if (block && (block->content_size != entry.size || block->content_crc != entry.crc))
        stored.fail_damaged();
    return block;
}

} // namespace

OldEnds find_old_ends(const ByteSource& bytes, const std::vector<EntryInfo>& entries,
                      const std::vector<Planned>& planned, const std::string& shown) {
    std::vector<std::size_t> extended;
    for (const Planned& plan : planned)
        if (plan.action == Action::extend) {
            assert(plan.entry < entries.size());
            extended.push_back(plan.entry);
        }
    // In the index's order, as the night's entries are laid: the first
    // damaged one is the one told.
    std::sort(extended.begin(), extended.end());
    OldEnds ends;
    for (std::size_t i : extended)
        if (std::optional<FinalBlock> end = end_of(bytes, entries[i], shown))
            ends.emplace(i, *end);
    return ends;
}

} // namespace vek
