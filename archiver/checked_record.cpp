/*
 * Keeps the result of an archive check as a short text record and takes it back on a later run
 * only when the whole text parses. record_of_check() builds a record, write_checked_record()
 * stores it as text_of() lays it out, and read_checked_record() parses that same layout, so writer
 * and parsers must change together. Call describes() before place_data(), which indexes the
 * lengths by entry position without a bounds test. A DosError goes no further than these
 * functions: it ends as no record, or as nothing done.
 */
#include "checked_record.h"

#include "dos_error.h"
#include "zip_format.h"

#include <charconv>
#include <string_view>

namespace vek {
namespace {

// A text that starts with anything else is taken as no record, so a changed layout needs a changed
// line here.
constexpr std::string_view first_line = "vek checked 2\n";
// More than the index of any archive of 65 535 entries and more takes.
constexpr std::int64_t most_bytes = std::int64_t{64} << 20;

// Takes a decimal number and the one character `after` behind it off the front of `rest`: from "12
// 34\n" with a space it gives 12 and leaves "34\n". A number that runs to the end of the text
// fails, so a record cut off inside a number is refused. On failure `rest` is unmoved.
template <typename Number> bool parse_number(std::string_view& rest, Number& value, char after) {
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error != std::errc() || end == rest.data() || end == rest.data() + rest.size() ||
        *end != after)
        return false;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()) + 1);
    return true;
}

// The fields come in the order text_of() writes them; the first that fails ends the parse and
// leaves the later ones unset.
bool parse_identity(std::string_view& rest, FileIdentity& identity) {
    return parse_number(rest, identity.device, ' ') && parse_number(rest, identity.inode, ' ') &&
           parse_number(rest, identity.size, ' ') &&
           parse_number(rest, identity.modified_ns, ' ') &&
           parse_number(rest, identity.changed_ns, ' ') &&
           parse_number(rest, identity.born_ns, ' ') &&
           parse_number(rest, identity.generation, '\n');
}

std::string text_of(const CheckedRecord& record) {
    const FileIdentity& a = record.archive;
    std::string text(first_line);
    text += std::to_string(a.device) + " " + std::to_string(a.inode) + " " +
            std::to_string(a.size) + " " + std::to_string(a.modified_ns) + " " +
            std::to_string(a.changed_ns) + " " + std::to_string(a.born_ns) + " " +
            std::to_string(a.generation) + "\n";
    text += std::to_string(record.index_offset) + " " +
            std::to_string(record.header_lengths.size()) + "\n";
    for (std::uint32_t length : record.header_lengths)
        text += std::to_string(length) + "\n";
    return text;
}

} // namespace

bool CheckedRecord::describes(const FileIdentity& file, std::uint64_t offset,
                              const std::vector<EntryInfo>& entries) const {
    // Every field, the change time above all: the system sets it on every
    // write, and no program can set it back.
    return file == archive && offset == index_offset && entries.size() == header_lengths.size();
}

void CheckedRecord::place_data(std::vector<EntryInfo>& entries) const {
    for (std::size_t i = 0; i < entries.size(); ++i)
        entries[i].data_offset = entries[i].local_offset + header_lengths[i];
}

std::optional<CheckedRecord> record_of_check(const FileIdentity& before, const File& file,
                                             std::uint64_t index_offset,
                                             const std::vector<EntryInfo>& entries) {
    try {
        if (file.identity() != before)
            return std::nullopt;
    } catch (const DosError&) {
        return std::nullopt;
    }
    CheckedRecord record{before, index_offset, {}};
    record.header_lengths.reserve(entries.size());
    // Only the distance is kept, and place_data() adds it back: a header at 100 with data at 142
    // is stored as 42.
    for (const EntryInfo& entry : entries)
        record.header_lengths.push_back(
            static_cast<std::uint32_t>(entry.data_offset - entry.local_offset));
    return record;
}

std::optional<CheckedRecord> read_checked_record(const Directory& directory,
                                                 const std::string& name) {
    std::string text;
    try {
        File file = directory.open_own_for_reading(name);
        // Tested before the text is allocated, so an oversized file costs no memory.
        if (file.length() > most_bytes)
            return std::nullopt;
        text.resize(static_cast<std::size_t>(file.length()));
        if (!file.read_exactly_at(text.data(), text.size(), 0))
            return std::nullopt;
    } catch (const DosError&) {
        return std::nullopt;
    }
    std::string_view rest = text;
    if (!rest.starts_with(first_line))
        return std::nullopt;
    rest.remove_prefix(first_line.size());
    CheckedRecord record;
    std::size_t count = 0;
    // Each length takes at least a digit and a newline, so 10 bytes left can hold 5 lengths at
    // most. A larger count is refused before resize() allocates for it.
    if (!parse_identity(rest, record.archive) || !parse_number(rest, record.index_offset, ' ') ||
        !parse_number(rest, count, '\n') || count > rest.size() / 2)
        return std::nullopt;
    record.header_lengths.resize(count);
    for (std::uint32_t& length : record.header_lengths) {
        // A local header is its fixed part, a name and an extra field.
        if (!parse_number(rest, length, '\n') || length < zip::local_header_size ||
            length > zip::local_header_size + 2 * 0xffff)
            return std::nullopt;
    }
    // Bytes left over mean that the count and the list disagree.
    if (!rest.empty())
        return std::nullopt;
    return record;
}

void write_checked_record(const Directory& directory, const std::string& name,
                          const CheckedRecord& record) {
    try {
        directory.replace_whole(name, text_of(record), NewFileAccess::owner_only,
                                Durability::may_be_lost);
    } catch (const DosError&) {
        // The next night checks the archive whole.
    }
}

void forget_checked_record(const Directory& directory, const std::string& name) {
    try {
        directory.remove_note(name);
    } catch (const DosError&) {
        // A record that does not describe the archive is never believed.
    }
}

} // namespace vek
