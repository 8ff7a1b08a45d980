#include "entry_name.h"

namespace vek {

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
