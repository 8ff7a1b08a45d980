#include "night_plan.h"

#include "file_record.h"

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

// Whether an earlier -m run noted that it stored `length` bytes of this
// file and had not deleted it.
bool noted_undeleted(const std::vector<PackedFile>& noted, const FileIdentity& file,
                     std::uint64_t length) {
    return std::any_of(noted.begin(), noted.end(), [&](const PackedFile& packed) {
        return packed.device == file.device && packed.inode == file.inode &&
               packed.length == length;
    });
}

// How a file stands to the entry of its name, by the entry's record.
Planned decide(const EntryInfo& info, std::size_t entry, const NightFile& night_file,
               const std::vector<PackedFile>& noted) {
    const FileIdentity& file = night_file.identity;
    const std::uint64_t size = static_cast<std::uint64_t>(file.size);
    Planned planned{Action::extend, entry, 0, 0};
    if (size == 0) {
        planned.action = Action::skip;
        return planned;
    }
    std::optional<FileRecord> record = file_record_in(info.central_extra);
    if (!record || !record->names(file))
        return planned;
    if (size == record->taken && file.modified_ns == record->modified_ns) {
        planned.action = Action::skip;
        return planned;
    }
    // Grown: the very file only where its birth says so, or a note of an
    // earlier run that had not deleted it.
    const bool same_birth = record->born_ns != 0 && file.birth_known();
    if (size > record->taken && (same_birth || noted_undeleted(noted, file, record->taken))) {
        planned.from = record->taken;
        planned.from_crc = record->crc;
    }
    return planned;
}

} // namespace

std::vector<Planned> plan_night(const std::vector<EntryInfo>& entries,
                                const std::vector<NightFile>& files,
                                const std::vector<PackedFile>& noted) {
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
            plan.push_back(Planned{Action::twice, found->second});
            continue;
        }
        plan.push_back(decide(entries[found->second], found->second, files[file], noted));
    }
    return plan;
}

} // namespace vek
