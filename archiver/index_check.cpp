#include "index_check.h"

#include "end_records.h"
#include "index_records.h"
#include "local_headers.h"

namespace vek {

CheckedIndex read_checked_index(const File& file, std::uint64_t length, const std::string& shown,
                                std::span<const EntryInfo> unchanged, std::vector<EntryInfo> room) {
    EndRecords end = read_end_records(file, length, shown);
    CheckedIndex index;
    index.offset = end.offset;
    index.size = end.size;
    index.comment = std::move(end.comment);
    index.entries = std::move(room);
    index.entries.clear();
    read_index_records(file, end, shown, index.entries);
    check_local_headers(file, length, end.offset, shown, unchanged, index.entries);
    return index;
}

EntryNameFault entry_name_fault(std::string_view name) {
    // One pass over the name, as each search of its own made an index of
    // many short names cost a library call for every byte.
    bool nul = false;
    bool reaching = false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        nul = nul || c == '\0';
        reaching = reaching || c == '/' || c == '\\';
    }
    if (nul)
        return EntryNameFault::nul;
    // Two dots inside a name lead nowhere; as the whole name they lead up.
    reaching = reaching || name == "." || name == "..";
    return reaching ? EntryNameFault::not_bare : EntryNameFault::none;
}

} // namespace vek
