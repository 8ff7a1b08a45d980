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

namespace vek {

HeldNameFault held_name_fault(std::string_view name) {
    if (name.empty())
        return HeldNameFault::none;
    if (name.find('\0') != std::string_view::npos)
        return HeldNameFault::nul;
    // Both slashes part a path: an extraction on Windows takes either.
    if (name.front() == '/' || name.front() == '\\')
        return HeldNameFault::outside;
    const bool drive = name.size() >= 2 && name[1] == ':' &&
                       ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
    if (drive)
        return HeldNameFault::outside;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = name.find_first_of("/\\", begin);
        if (name.substr(begin, end == std::string_view::npos ? end : end - begin) == "..")
            return HeldNameFault::outside;
        if (end == std::string_view::npos)
            return HeldNameFault::none;
        begin = end + 1;
    }
}

bool is_utf8_beyond_ascii(std::string_view name) {
    bool beyond = false;
    for (std::size_t i = 0; i < name.size();) {
        const auto lead = static_cast<unsigned char>(name[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        beyond = true;
        // The bytes that follow a lead, and the least and most that the
        // second may be: no overlong form, no surrogate, nothing past
        // U+10FFFF.
        std::size_t follow = 0;
        unsigned char low = 0x80, high = 0xbf;
        if (lead >= 0xc2 && lead <= 0xdf)
            follow = 1;
        else if (lead >= 0xe0 && lead <= 0xef) {
            follow = 2;
            low = lead == 0xe0 ? 0xa0 : 0x80;
            high = lead == 0xed ? 0x9f : 0xbf;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            follow = 3;
            low = lead == 0xf0 ? 0x90 : 0x80;
            high = lead == 0xf4 ? 0x8f : 0xbf;
        } else
            return false;
        if (name.size() - i <= follow)
            return false;
        for (std::size_t k = 1; k <= follow; ++k) {
            const auto next = static_cast<unsigned char>(name[i + k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xbf))
                return false;
        }
        i += follow + 1;
    }
    return beyond;
}

} // namespace vek
