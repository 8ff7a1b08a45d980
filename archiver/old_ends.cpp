#include "old_ends.h"

#include "stored_entry.h"
#include "zip_format.h"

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

std::vector<std::optional<FinalBlock>> find_old_ends(const ByteSource& bytes,
                                                     const std::vector<EntryInfo>& entries,
                                                     const std::vector<Planned>& planned,
                                                     const std::string& shown) {
    std::vector<bool> extended(entries.size());
    for (const Planned& plan : planned)
        if (plan.action == Action::extend) {
            assert(plan.entry < entries.size());
            extended[plan.entry] = true;
        }
    // In the index's order, as the night's entries are laid: the first
    // damaged one is the one told.
    std::vector<std::optional<FinalBlock>> ends(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (extended[i])
            ends[i] = end_of(bytes, entries[i], shown);
    return ends;
}

} // namespace vek
