#include "night_plan.h"

#include "dos_name.h"
#include "file_record.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace vek {
namespace {

std::size_t longest_name(const std::map<std::string, std::size_t>& names) {
    std::size_t longest = 0;
    for (const auto& [name, file] : names)
        longest = std::max(longest, name.size());
    return longest;
}

// How a file stands to the entry of its name, by the entry's record. What
// the record covers is dropped from the file only where the record proves
// the file its own (file_record.h): a file that took a freed inode on a file
// system that keeps no births and no generations is stored whole. The bytes
// are proved by their CRC when the file is read (`from_crc`).
Planned decide(const EntryInfo& info, std::size_t entry, const NightFile& night_file) {
    const FileIdentity& file = night_file.identity;
    const std::uint64_t size = static_cast<std::uint64_t>(file.size);
    Planned planned;
    planned.action = Action::extend;
    planned.entry = entry;
    if (size == 0) {
        planned.action = Action::skip;
        return planned;
    }
    std::optional<FileRecord> record = file_record_in(info.central_extra);
    if (!record || !record->names(file) || size < record->taken)
        return planned;
    if (size == record->taken && file.modified_ns != record->modified_ns)
        return planned;
    planned.action = size == record->taken ? Action::skip : Action::extend;
    planned.from = record->taken;
    planned.from_crc = record->crc;
    planned.stored_file = record->part().file;
    return planned;
}

} // namespace

std::vector<Planned> plan_night(const std::vector<EntryInfo>& entries,
                                const std::vector<NightFile>& files) {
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
        name = folded(files[file].name);
        auto found = by_name.find(name);
        if (found == by_name.end()) {
            plan.push_back(Planned{});
            continue;
        }
        if (twice.count(name)) {
            Planned twice_held;
            twice_held.action = Action::twice;
            twice_held.entry = found->second;
            plan.push_back(twice_held);
            continue;
        }
        plan.push_back(decide(entries[found->second], found->second, files[file]));
    }
    return plan;
}

} // namespace vek
