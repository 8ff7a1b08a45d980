// Where the night's entries go, decided from the archive's checked index,
// where its extended entries' deflate data end, and the night's plan alone,
// before a byte is written: behind every entry in place (over the old index,
// or over a day's tail written anew), or in an archive written anew beside
// the old one.
#pragma once

#include "compression.h"
#include "entry_info.h"
#include "night_plan.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace vek {

enum class WriteWay {
    in_place, // behind the entries that stay, over what follows them
    anew,     // every entry into a new archive that replaces the old
};

// One entry of the archive as written.
struct LaidItem {
    std::optional<std::size_t> entry; // an old entry: copied as stored, or extended
    std::optional<std::size_t> file;  // a night's file: added, or extending `entry`
    // Where the old deflate data of the entry extended end, which the new
    // bytes go on from; without it, its old content is inflated anew.
    std::optional<FinalBlock> continued;
};

struct NightLayout {
    WriteWay way = WriteWay::anew;
    // In place: the entries in front that stay where they are, whose index
    // records (`kept_index` bytes from the index's start) are kept as they
    // are, and where writing begins.
    std::size_t kept = 0;
    std::uint64_t kept_index = 0;
    std::uint64_t start = 0;
    std::vector<LaidItem> items; // in the new index's order, behind the kept ones
    // Whether some new content is inflated from the tail the rollback
    // record saves (an entry extended in place that cannot go on from its
    // old deflate data): its deflating waits for that record.
    bool reads_saved_tail = false;
};

// Where the deflate data of the entries a night extends end, by entry, for
// those that the night can go on from (find_old_ends()): only the night's
// own, so that a night costs nothing for the entries it leaves alone.
using OldEnds = std::map<std::size_t, FinalBlock>;

// The archive as its checked index describes it.
struct OldArchive {
    const std::vector<EntryInfo>& entries;
    std::uint64_t index_offset; // where the index begins
    std::uint64_t length;       // of the whole archive
    const OldEnds& ends;
};

// The layout of a night planned as `planned` (one per file, in order).
// Without an old archive, every file is added to a new one. A night that
// only adds goes behind the last entry, over the old index. A night that
// extends entries writes in place only when every entry it extends lies,
// in the index as in the file, behind every entry that stays, and that tail
// is at most half the archive: it is saved once and written once, so it must
// cost less than the archive anew. Otherwise every entry keeps its place in
// a new archive, a changed one with its new content.
NightLayout lay_out_night(const std::optional<OldArchive>& old,
                          const std::vector<Planned>& planned);

} // namespace vek
