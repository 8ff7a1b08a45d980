/*
 * Opens an archive, has its index checked in the constructor, and then hands out the content of
 * one entry at a time. The constructors lead to the one that takes an open file, which moves the
 * checked index's parts into the members. open_entry() sets the inflater and the position of the
 * next stored byte, and read() pulls stored bytes from there through the inflater until the
 * content ends.
 */
#include "zip_reader.h"

#include "archiver_error.h"
#include "dos_error.h"
#include "dos_name.h"
#include "index_check.h"

namespace vek {

ZipReader::ZipReader(const Directory& directory, const std::string& name, const std::string& shown,
                     KnownBefore known)
    : ZipReader(doing("cannot open " + shown, [&] { return directory.open_for_reading(name); }),
                shown, std::move(known)) {}

ZipReader::ZipReader(File file, const std::string& shown, KnownBefore known)
    : shown_(shown), file_(std::move(file)) {
    // Taken before the index is read, so that record_of_check() can compare it with the file
    // afterwards; the length comes from the same look at the file.
    checked_from_ = doing("cannot open " + shown, [&] { return file_.identity(); });
    const std::uint64_t length = static_cast<std::uint64_t>(checked_from_.size);
    CheckedIndex index = read_checked_index(file_, length, shown, std::move(known.entries),
                                            known.unchanged, known.record);
    entries_ = std::move(index.entries);
    comment_ = std::move(index.comment);
    index_offset_ = index.offset;
    index_size_ = index.size;
    headers_known_ = index.headers_known;
    changed_ = std::move(index.changed);
}

namespace {

Directory directory_of(const std::string& path, const std::string& shown) {
    return doing("cannot open " + shown,
                 [&] { return Directory::open(std::string(directory_part(path))); });
}

} // namespace

ZipReader::ZipReader(const std::string& path, const std::string& shown)
    : ZipReader(directory_of(path, shown), std::string(file_name_part(path)), shown) {}

void ZipReader::fail_damaged(std::size_t index) const {
    throw ArchiverError("entry " + printable_name(entries_.at(index).name) + " of " + shown_ +
                        " is damaged");
}

void ZipReader::open_entry(std::size_t index) {
    // Closed first: if the new entry is refused below, none is open and read() returns 0.
    open_.reset();
    const EntryInfo& entry = entries_.at(index);
    if (const char* why = unreadable_because(entry))
        throw ArchiverError("entry " + printable_name(entry.name) + " of " + shown_ + why);
    inflater_.begin(entry);
    next_ = entry.data_offset;
    open_ = index;
}

namespace {

// Reads all of `size` bytes at `offset`; the index said they are there.
bool read_stored(const File& file, std::uint8_t* buffer, std::size_t size, std::uint64_t offset) {
    try {
        return file.read_exactly_at(buffer, size, static_cast<std::int64_t>(offset));
    } catch (const DosError&) {
        // A read that fails counts like one that comes short: read() reports the entry as damaged.
        return false;
    }
}

} // namespace

std::size_t ZipReader::read(std::span<std::uint8_t> buffer) {
    if (!open_)
        return 0;
    const std::optional<std::size_t> got =
        inflater_.read(buffer, [&](std::span<std::uint8_t> part) {
            // Called by the inflater whenever it needs more stored bytes; next_ moves on only once
            // the part has been read whole.
            if (!read_stored(file_, part.data(), part.size(), next_))
                fail_damaged(*open_);
            next_ += part.size();
        });
    if (!got)
        fail_damaged(*open_);
    return *got;
}

void ZipReader::close_entry() {
    open_.reset();
}

} // namespace vek
