#include "night_layout.h"

#include "zip_format.h"

#include <algorithm>
#include <cassert>

namespace vek {
namespace {

// The file that extends entry `entry`, if one does.
std::optional<std::size_t> extending(const std::vector<Planned>& planned, std::size_t entry) {
    for (std::size_t i = 0; i < planned.size(); ++i)
        if (planned[i].action == Action::extend && planned[i].entry == entry)
            return i;
    return std::nullopt;
}

// The old entries from `first` on, each copied or extended, then the files
// that are added.
std::vector<LaidItem> items_from(const OldArchive* old, std::size_t first,
                                 const std::vector<Planned>& planned) {
    std::vector<LaidItem> items;
    for (std::size_t i = first; old && i < old->entries.size(); ++i) {
        const std::optional<std::size_t> file = extending(planned, i);
        std::optional<FinalBlock> end;
        if (const auto found = old->ends.find(i); file && found != old->ends.end())
            end = found->second;
        items.push_back(LaidItem{i, file, end});
    }
    for (std::size_t i = 0; i < planned.size(); ++i)
        if (planned[i].action == Action::add)
            items.push_back(LaidItem{std::nullopt, i, std::nullopt});
    return items;
}

// The length of an entry's index record, as the check found them laid out:
// one after the other from the index's start.
std::uint64_t record_length(const EntryInfo& entry) {
    return zip::central_header_size + entry.name.size() + entry.central_extra.size() +
           entry.comment.size();
}

// Whether entry `entry` ends, its descriptor too, before `start`.
bool ends_before(const EntryInfo& entry, std::uint64_t start) {
    // The check found that no entry overlaps the next, whatever the length
    // of its descriptor; the shortest is what it proved.
    const std::uint64_t descriptor =
        (entry.flag & zip::flag_data_descriptor) ? zip::shortest_descriptor : 0;
    return entry.data_offset <= start && start - entry.data_offset >= entry.compressed_size &&
           start - entry.data_offset - entry.compressed_size >= descriptor;
}

// Where the entries to extend begin, and the first of them in the index,
// when they form the archive's tail and it is small enough to write again:
// as many entries as lie from there on are the index's last, and every
// entry in front of them ends before it.
std::optional<std::pair<std::uint64_t, std::size_t>> tail_of(const OldArchive& old,
                                                             const std::vector<Planned>& planned) {
    const std::vector<EntryInfo>& entries = old.entries;
    std::uint64_t start = UINT64_MAX;
    for (const Planned& plan : planned)
        if (plan.action == Action::extend)
            start = std::min(start, entries[plan.entry].local_offset);
    const std::size_t in_tail = static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(),
                      [&](const EntryInfo& entry) { return entry.local_offset >= start; }));
    const std::size_t first = entries.size() - in_tail;
    if (start > old.length || old.length - start > old.length / 2)
        return std::nullopt;
    for (std::size_t i = 0; i < first; ++i)
        if (!ends_before(entries[i], start))
            return std::nullopt;
    return std::make_pair(start, first);
}

NightLayout in_place(const OldArchive& old, std::size_t kept, std::uint64_t start,
                     const std::vector<Planned>& planned) {
    NightLayout layout;
    layout.way = WriteWay::in_place;
    layout.kept = kept;
    layout.start = start;
    for (std::size_t i = 0; i < kept; ++i)
        layout.kept_index += record_length(old.entries[i]);
    layout.items = items_from(&old, kept, planned);
    // An entry in the tail inflated anew is read from where the rollback
    // record saves the tail it is written over.
    layout.reads_saved_tail =
        std::any_of(layout.items.begin(), layout.items.end(), [](const LaidItem& laid) {
            return laid.entry && laid.file && !laid.continued;
        });
    return layout;
}

} // namespace

NightLayout lay_out_night(const std::optional<OldArchive>& old,
                          const std::vector<Planned>& planned) {
    if (!old) {
        NightLayout layout;
        layout.items = items_from(nullptr, 0, planned);
        return layout;
    }
    assert(old->ends.empty() || old->ends.rbegin()->first < old->entries.size());
    const bool extends = std::any_of(planned.begin(), planned.end(), [](const Planned& plan) {
        return plan.action == Action::extend;
    });
    if (!extends)
        return in_place(*old, old->entries.size(), old->index_offset, planned);
    if (std::optional<std::pair<std::uint64_t, std::size_t>> tail = tail_of(*old, planned))
        return in_place(*old, tail->second, tail->first, planned);
    NightLayout layout;
    layout.items = items_from(&*old, 0, planned);
    return layout;
}

} // namespace vek
