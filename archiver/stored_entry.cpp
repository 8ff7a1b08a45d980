/*
 * Reads entries of a zip archive as their bytes are stored and checks them against what the index
 * says. ArchiveBytes serves reads at any offset through one window. StoredEntry first matches an
 * entry's local header to the index, then hands out its bytes, stored or inflated. StoredCheck
 * judges bytes that pass by: begin, then feed for each piece, then finish. first_not_inflating
 * reads many copied entries back from a file, on several threads when they are many, and gives the
 * earliest bad one.
 */
#include "stored_entry.h"

#include "archive_file.h"
#include "archiver_error.h"
#include "compression.h"
#include "in_parts.h"
#include "processors.h"
#include "zip_format.h"

#include <algorithm>
#include <exception>

namespace vek {

ArchiveBytes::ArchiveBytes(File file, const std::string& shown)
    : file_(std::move(file)), shown_(shown) {
    // The length is taken once, here, and later reads are measured against it; a file that shrinks
    // afterwards shows itself in read_file, where the bytes cannot all be had.
    length_ =
        doing("cannot open " + shown, [&] { return static_cast<std::uint64_t>(file_.length()); });
}

void ArchiveBytes::read_file(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    const bool whole = doing("cannot read " + shown_, [&] {
        return file_.read_exactly_at(buffer.data(), buffer.size(),
                                     static_cast<std::int64_t>(offset));
    });
    if (!whole)
        throw ArchiverError(shown_ + " became shorter while it was read");
}

// Although const, a small read may refill the window, so two threads must not read through one
// object at the same time.
void ArchiveBytes::read(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    constexpr std::size_t window_size = std::size_t{1} << 20;
    // The first test keeps the subtraction from wrapping, and together they keep the sums of the
    // window test below within the file's length.
    if (offset > length_ || buffer.size() > length_ - offset)
        throw ArchiverError(shown_ + " became shorter while it was read");
    if (offset >= window_start_ && offset + buffer.size() <= window_start_ + window_.size()) {
        std::copy_n(window_.data() + (offset - window_start_), buffer.size(), buffer.data());
        return;
    }
    // A request of 1 MiB or more goes straight into the caller's buffer and leaves the window as
    // it was.
    if (buffer.size() >= window_size) {
        read_file(offset, buffer);
        return;
    }
    // The window starts at the wanted offset and is cut at the file's end: with a length of
    // 1,500,000, a read at 1,000,000 gets a window of 500,000 bytes. The buffer still fits, being
    // smaller than a full window and no longer than what is left.
    window_.resize(
        static_cast<std::size_t>(std::min<std::uint64_t>(window_size, length_ - offset)));
    window_start_ = offset;
    read_file(offset, window_);
    std::copy_n(window_.data(), buffer.size(), buffer.data());
}

namespace {

// The largest content inflated in one call; a larger one streams through
// the scratch buffer.
constexpr std::uint64_t whole_check_limit = std::uint64_t{1} << 20;

} // namespace

StoredCheck::StoredCheck() : scratch_(64 << 10) {}

bool is_opaque(const EntryInfo& entry) {
    return unreadable_because(entry) != nullptr;
}

// The entry is kept by pointer, so it must stay alive and in place until finish().
void StoredCheck::begin(const EntryInfo& entry) {
    entry_ = &entry;
    way_ = is_opaque(entry) ? Way::opaque : Way::streamed;
    fed_ = false;
    whole_good_ = false;
    passed_ = 0;
    crc_ = 0;
    if (way_ == Way::streamed)
        inflater_.begin(entry);
}

// False means damaged, and the caller must heed it: finish() does not look back at surplus bytes
// refused here after a whole check.
bool StoredCheck::feed(std::span<const std::uint8_t> stored) {
    const bool first = !fed_;
    fed_ = true;
    switch (way_) {
    case Way::opaque:
        // Content that cannot be read cannot be inflated, so the CRC runs over the stored bytes
        // and finish() can only compare their count.
        crc_ = crc32_of(stored, crc_);
        passed_ += stored.size();
        return true;
    case Way::whole:
        return false; // bytes beyond all that the entry stores
    case Way::streamed:
        break;
    }
    // Only a first piece holding all the stored bytes can take the short way: 300 bytes fed at
    // once may be inflated in one call, while 200 and then 100 are streamed.
    if (first && checked_whole(*entry_, stored)) {
        way_ = Way::whole;
        whole_good_ = whole_.inflate(*entry_, stored);
        return whole_good_;
    }
    inflater_.give(stored);
    return drain();
}

// The inflated content is overwritten in the scratch buffer on each turn; only whether inflating
// succeeds matters.
bool StoredCheck::drain() {
    while (!inflater_.needs_input() && !inflater_.ended())
        if (!inflater_.inflate(scratch_))
            return false;
    return true;
}

bool StoredCheck::finish() {
    switch (way_) {
    case Way::opaque:
        return passed_ == entry_->compressed_size;
    case Way::whole:
        return whole_good_;
    case Way::streamed:
        break;
    }
    // An entry that stores no bytes was never fed: its end is found here.
    return drain() && inflater_.ended();
}

StoredEntry::StoredEntry(const ByteSource& source, const EntryInfo& info,
                         std::uint64_t local_offset, const std::string& shown)
    : source_(source), info_(info), shown_(shown) {
    // The order counts: the offset is known to lie within the source before it is subtracted from
    // the end.
    if (local_offset < source.start() || local_offset > source.end() ||
        source.end() - local_offset < zip::local_header_size)
        fail_damaged();
    std::uint8_t header[zip::local_header_size];
    source.read(local_offset, header);
    if (zip::le32(header) != zip::local_header_signature)
        fail_damaged();
    const std::size_t name_length = zip::le16(header + zip::local_field::name_length);
    const std::size_t extra_length = zip::le16(header + zip::local_field::extra_length);
    const std::uint64_t after = local_offset + zip::local_header_size;
    if (source.end() - after < name_length + extra_length)
        fail_damaged();
    // The name as the index has it (up to a NUL, where the reader cuts it).
    if (name_length < info.name.size())
        fail_damaged();
    // A long name is compared in pieces: one of 600 bytes takes reads of 256, 256 and 88.
    std::uint8_t name[256];
    for (std::size_t at = 0; at < info.name.size();) {
        std::size_t part = std::min(sizeof name, info.name.size() - at);
        source.read(after + at, std::span(name, part));
        // Byte for byte: a name's bytes above 0x7f are no signed chars.
        if (!std::equal(name, name + part, info.name.begin() + static_cast<long>(at),
                        [](std::uint8_t stored, char indexed) {
                            return stored == static_cast<std::uint8_t>(indexed);
                        }))
            fail_damaged();
        at += part;
    }
    local_extra_.resize(extra_length);
    source.read(after + name_length, local_extra_);
    // For a header at 1000 with a name of 8 bytes and an extra field of 28, the data begins at
    // 1000 + 30 + 8 + 28 = 1066. How much follows is taken from the index, not from the local
    // header.
    data_ = after + name_length + extra_length;
    if (source.end() - data_ < info.compressed_size)
        fail_damaged();
}

void StoredEntry::fail_damaged() const {
    throw ArchiverError("entry " + info_.name + " of " + shown_ + " is damaged");
}

bool checked_whole(const EntryInfo& entry, std::span<const std::uint8_t> stored) {
    return entry.method == zip::method_deflated && !(entry.flag & zip::flag_encrypted) &&
           stored.size() == entry.compressed_size && entry.size <= whole_check_limit;
}

namespace {

// The first of `copied` from `from` to `to` that does not inflate whole, its
// stored bytes read from `file`. The entries lie in order: one read takes in
// those that follow.
std::optional<std::size_t> first_in_part(const File& file, std::span<const StoredAt> copied,
                                         std::size_t from, std::size_t to,
                                         const std::string& shown) {
    constexpr std::uint64_t window_bytes = std::uint64_t{256} << 10;
    // Reading ahead stops where this part's last entry ends. The range must not be empty, since
    // its last entry is looked up here.
    const std::uint64_t part_end = copied[to - 1].offset + copied[to - 1].entry->compressed_size;
    WholeInflater inflater;
    std::vector<std::uint8_t> window;
    std::uint64_t window_start = 0;
    for (std::size_t i = from; i < to; ++i) {
        const StoredAt& at = copied[i];
        const std::uint64_t size = at.entry->compressed_size;
        // A miss reads from this entry on, 256 KiB or up to the part's end, but at least the entry
        // whole: one of 400,000 bytes gets a window of that size.
        if (at.offset < window_start || at.offset + size > window_start + window.size()) {
            const std::uint64_t until =
                std::max(at.offset + size, std::min(part_end, at.offset + window_bytes));
            window.resize(static_cast<std::size_t>(until - at.offset));
            read_exactly_at(file, window.data(), window.size(), at.offset, shown);
            window_start = at.offset;
        }
        const std::span<const std::uint8_t> stored(window.data() + (at.offset - window_start),
                                                   static_cast<std::size_t>(size));
        // An entry that carries a raw CRC is judged by its stored bytes alone; the others must
        // inflate.
        const bool good =
            at.raw_crc ? crc32_of(stored) == *at.raw_crc : inflater.inflate(*at.entry, stored);
        if (!good)
            return i;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::size_t> first_not_inflating(const File& file, std::span<const StoredAt> copied,
                                               const std::string& shown) {
    // A part of fewer entries costs more in starting its thread than its
    // checks; past a few threads the reads and the memory they share are
    // what the checks wait on.
    constexpr std::size_t entries_per_part = 4096;
    constexpr std::size_t most_parts = 4;
    // With 8 processors, 10,000 copies make 10,000 / 4096 = 2 parts of 5,000; fewer than 4096 give
    // 0, raised to 1.
    const std::size_t parts = std::clamp<std::size_t>(
        std::min<std::size_t>(usable_processors(), copied.size() / entries_per_part), 1,
        most_parts);
    const std::size_t part_length = (copied.size() + parts - 1) / parts;
    // Each part writes only its own slot, so the threads need no lock.
    std::vector<std::optional<std::size_t>> found(parts);
    auto check_part = [&](std::size_t part) {
        const std::size_t from = part * part_length;
        const std::size_t to = std::min(copied.size(), from + part_length);
        // Without copies the single part is empty, and first_in_part must not be called.
        if (from < to)
            found[part] = first_in_part(file, copied, from, to, shown);
    };
    const std::vector<std::exception_ptr> faults = run_in_parts(parts, check_part);
    // Each part stops at its first fault, so the earliest part's is the first.
    for (std::size_t i = 0; i < parts; ++i) {
        // Going in part order, a read failure counts only if no earlier part found a bad entry.
        if (faults[i])
            std::rethrow_exception(faults[i]);
        if (found[i])
            return found[i];
    }
    return std::nullopt;
}

void StoredEntry::read_stored(std::span<std::uint8_t> buffer) {
    // stored_ never passes the compressed size, so the subtraction cannot wrap.
    if (buffer.size() > info_.compressed_size - stored_)
        fail_damaged();
    source_.read(data_ + stored_, buffer);
    stored_ += buffer.size();
}

// Shares its position with read_stored(), so a caller must keep to one of the two for an entry.
std::size_t StoredEntry::read(std::span<std::uint8_t> buffer) {
    // Refused only here, not in the constructor, so that an unreadable entry can still be had
    // through read_stored().
    if (const char* why = unreadable_because(info_))
        throw ArchiverError("entry " + info_.name + " of " + shown_ + why);
    if (!inflating_) {
        inflater_.begin(info_);
        inflating_ = true;
    }
    const std::optional<std::size_t> got =
        inflater_.read(buffer, [&](std::span<std::uint8_t> part) { read_stored(part); });
    if (!got)
        fail_damaged();
    return *got;
}

} // namespace vek
