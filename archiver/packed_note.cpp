/*
 * Keeps a short text note: a fixed first line, then one line per stored file with its device,
 * inode and length in decimal. Reading is all or nothing, so a note that cannot be opened, is too
 * long or breaks the format gives the same empty list as no note. NightNote writes the night's
 * list when it is made and, unless keep() was called, puts the earlier list back when it is
 * dropped.
 */
#include "packed_note.h"

#include "archive_file.h"
#include "archiver_error.h"
#include "dos_error.h"
#include "dos_file.h"
#include "rollback.h"

#include <charconv>
#include <string_view>

namespace vek {
namespace {

constexpr std::string_view first_line = "vek packed 1\n";
// More than any night's files; a note beyond it is not one of ours.
constexpr std::int64_t most_bytes = 1 << 20;

// Takes a decimal number and the one character behind it, which must be `after`, off the front of
// `rest`. From "12 7\n" with a space it gives 12 and leaves "7\n". A number too big for 64 bits
// fails, and so does one that runs to the end of the text, so a last line cut short of its newline
// is refused.
bool parse_number(std::string_view& rest, std::uint64_t& value, char after) {
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error != std::errc() || end == rest.data() || end == rest.data() + rest.size() ||
        *end != after)
        return false;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()) + 1);
    return true;
}

} // namespace

std::vector<PackedFile> read_packed_note(const Directory& directory, const std::string& name) {
    std::string text;
    try {
        File file = directory.open_own_for_reading(name);
        if (file.length() > most_bytes)
            return {};
        text.resize(static_cast<std::size_t>(file.length()));
        if (!file.read_exactly_at(text.data(), text.size(), 0))
            return {};
    } catch (const DosError&) {
        return {};
    }
    std::string_view rest = text;
    if (!rest.starts_with(first_line))
        return {};
    rest.remove_prefix(first_line.size());
    std::vector<PackedFile> files;
    // One bad line throws away the files already read too: a note is believed whole or not at all.
    while (!rest.empty()) {
        std::uint64_t device = 0, inode = 0, length = 0;
        if (!parse_number(rest, device, ' ') || !parse_number(rest, inode, ' ') ||
            !parse_number(rest, length, '\n'))
            return {};
        files.push_back(PackedFile{device, inode, length});
    }
    return files;
}

void write_packed_note(const Directory& directory, const std::string& name,
                       const std::vector<PackedFile>& files, const std::string& shown,
                       Durability durability) {
    std::string text(first_line);
    for (const PackedFile& packed : files)
        text += std::to_string(packed.device) + " " + std::to_string(packed.inode) + " " +
                std::to_string(packed.length) + "\n";
    try {
        directory.replace_whole(name, text, NewFileAccess::owner_only, durability);
    } catch (const DosError& error) {
        throw failure("cannot write beside " + shown, error);
    }
}

NightNote::NightNote(const Directory& directory, std::string name, std::vector<PackedFile> before,
                     const std::vector<PackedFile>& now, std::string shown, Durability durability)
    : directory_(directory), name_(std::move(name)), before_(std::move(before)),
      shown_(std::move(shown)) {
    write_packed_note(directory_, name_, now, shown_, durability);
}

NightNote::~NightNote() {
    if (kept_)
        return;
    try {
        // With nothing to go back to, the note is removed rather than left with its first line
        // alone.
        if (before_.empty())
            remove_durably(directory_, name_, shown_);
        else
            write_packed_note(directory_, name_, before_, shown_);
    } catch (const ArchiverError&) {
        // The note names more than was stored; harmless, as a note alone
        // never makes a file be skipped or cut: the entry's record must
        // name the file too.
    }
}

} // namespace vek
