#include "night_plan.h"

#include "archiver_error.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace vek {
namespace {

std::string folded(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return name;
}

std::size_t longest_name(const std::map<std::string, std::size_t>& names) {
    std::size_t longest = 0;
    for (const auto& [name, file] : names)
        longest = std::max(longest, name.size());
    return longest;
}

struct EntryMatch {
    bool begins_with_entry; // the file begins with the entry's whole content
    bool ends_with_start;   // the entry ends with the file's first bytes asked for
};

// Reads the entry whole, beside the file: whether its last `tail_length`
// bytes are the file's first and, when asked, whether the file begins with
// all of it. Trailing bytes past the entry's size make it damaged.
EntryMatch match_entry(PlanSources& sources, const EntryInfo& info, std::size_t entry,
                       std::size_t file, std::uint64_t tail_length, bool check_begins) {
    const std::uint64_t entry_size = info.size;
    const std::uint64_t tail_start = entry_size - tail_length;
    EntryMatch match{check_begins, true};
    // No larger than the entry: a small entry's compare costs no more
    // memory to clear than it reads.
    const std::size_t buffer_size =
        static_cast<std::size_t>(std::clamp<std::uint64_t>(entry_size, 1, 1 << 20));
    std::vector<std::uint8_t> buffer(buffer_size), other(buffer_size);
    sources.open_entry(entry);
    for (std::uint64_t offset = 0; offset < entry_size;) {
        std::size_t part =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), entry_size - offset));
        if (sources.read_entry(std::span(buffer.data(), part)) != part)
            sources.entry_damaged(entry);
        if (match.begins_with_entry) {
            sources.read_file(file, offset, std::span(other.data(), part));
            match.begins_with_entry =
                std::equal(buffer.begin(), buffer.begin() + static_cast<long>(part), other.begin());
        }
        if (match.ends_with_start && offset + part > tail_start) {
            std::uint64_t from = std::max(offset, tail_start);
            std::size_t skip = static_cast<std::size_t>(from - offset);
            std::size_t count = part - skip;
            sources.read_file(file, from - tail_start, std::span(other.data(), count));
            match.ends_with_start =
                std::equal(buffer.begin() + static_cast<long>(skip),
                           buffer.begin() + static_cast<long>(part), other.begin());
        }
        offset += part;
    }
    std::uint8_t extra;
    if (sources.read_entry(std::span(&extra, 1)) != 0)
        sources.entry_damaged(entry);
    sources.close_entry();
    return match;
}

// How a file stands to the entry of its name, read side by side.
Action compare(PlanSources& sources, const EntryInfo& info, std::size_t entry,
               const NightFile& night_file, std::size_t file) {
    const std::uint64_t entry_size = info.size;
    const std::uint64_t file_size = night_file.size;
    EntryMatch match =
        match_entry(sources, info, entry, file, entry_size >= file_size ? file_size : 0,
                    file_size >= entry_size);
    if (entry_size >= file_size && match.ends_with_start)
        return Action::skip;
    return match.begins_with_entry ? Action::replace : Action::extend;
}

// How much of the file an earlier -m run noted as stored, found at the end of
// its entry: that run stopped before it could delete the file, and the file
// may have grown since. 0 when nothing is known.
std::uint64_t already_stored(PlanSources& sources, const EntryInfo& info, std::size_t entry,
                             const NightFile& night_file, std::size_t file,
                             const std::vector<PackedFile>& noted) {
    std::uint64_t best = 0;
    for (const PackedFile& packed : noted) {
        if (packed.device != night_file.device || packed.inode != night_file.inode ||
            packed.length <= best || packed.length > night_file.size || packed.length > info.size)
            continue;
        if (match_entry(sources, info, entry, file, packed.length, false).ends_with_start)
            best = packed.length;
    }
    return best;
}

} // namespace

std::vector<Planned> plan_night(const std::vector<EntryInfo>& entries,
                                const std::vector<NightFile>& files,
                                const std::vector<PackedFile>& noted, PlanSources& sources,
                                const std::string& shown) {
    // The night's few names looked up among the archive's many: only
    // entries that bear one of them are looked at further.
    std::map<std::string, std::size_t> wanted; // folded name, file
    for (std::size_t file = 0; file < files.size(); ++file)
        wanted.emplace(folded(files[file].name), file);
    std::map<std::string, std::size_t> by_name; // folded name, entry
    std::map<std::string, bool> twice;
    const std::size_t longest = longest_name(wanted);
    std::string name;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].name.size() > longest)
            continue;
        name = folded(entries[i].name);
        if (!wanted.count(name))
            continue;
        if (!by_name.emplace(name, i).second)
            twice[name] = true;
    }
    std::vector<Planned> plan;
    for (std::size_t file = 0; file < files.size(); ++file) {
        Planned planned;
        name = folded(files[file].name);
        auto found = by_name.find(name);
        if (found != by_name.end()) {
            if (twice.count(name))
                throw ArchiverError(shown + " holds " + files[file].name + " more than once");
            planned.entry = found->second;
            const EntryInfo& info = entries[found->second];
            planned.action = compare(sources, info, found->second, files[file], file);
            // Extending behind an entry that already ends with the file's
            // start would store that start twice.
            if (planned.action == Action::extend)
                planned.from =
                    already_stored(sources, info, found->second, files[file], file, noted);
        }
        plan.push_back(planned);
    }
    return plan;
}

} // namespace vek
