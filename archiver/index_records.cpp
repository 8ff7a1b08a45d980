#include "index_records.h"

#include "archiver_error.h"
#include "dos_name.h"
#include "entry_name.h"
#include "index_stage.h"
#include "zip_format.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

namespace vek {
namespace {

using zip::le16;
using zip::le32;
using zip::le64;
namespace field = zip::central_field;

// The index read front to back in windows: each record's fixed part, name,
// extra field and comment lie whole in the window when they are looked at.
class IndexScan {
  public:
    IndexScan(const File& file, std::uint64_t from, std::uint64_t end, const std::string& shown)
        : file_(file), next_(from), end_(end), shown_(shown),
          window_(static_cast<std::size_t>(
              std::min<std::uint64_t>(window_size, end > from ? end - from : 0))) {}

    // The next `n` bytes, or null when the index ends before them.
    const std::uint8_t* take(std::size_t n) {
        // The window holds any record's fixed part with its three variable
        // parts of at most 64 KiB each; anything longer runs past the index.
        if (n > window_.size())
            return nullptr;
        if (filled_ - at_ < n && !refill(n))
            return nullptr;
        const std::uint8_t* bytes = window_.data() + at_;
        at_ += n;
        offset_ += n;
        return bytes;
    }

    // How far the scan has come from where it began.
    std::uint64_t offset() const { return offset_; }

  private:
    // Keeps what is left of the window and reads on behind it; false when
    // the index ends before `n` bytes are there.
    bool refill(std::size_t n) {
        const std::size_t kept = filled_ - at_;
        std::memmove(window_.data(), window_.data() + at_, kept);
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(window_.size() - kept, end_ - next_));
        if (read_index_bytes(file_, window_.data() + kept, want, next_, shown_) != want)
            return false;
        next_ += want;
        filled_ = kept + want;
        at_ = 0;
        return filled_ >= n;
    }

    static constexpr std::size_t window_size = std::size_t{256} << 10;
    const File& file_;
    std::uint64_t next_;
    std::uint64_t end_;
    const std::string& shown_;
    std::vector<std::uint8_t> window_;
    std::size_t filled_ = 0;
    std::size_t at_ = 0;
    std::uint64_t offset_ = 0;
};

// A record's fixed part: the entry as its classic fields give it, and how
// long the parts behind it are.
struct FixedPart {
    EntryInfo entry;
    std::size_t name_length = 0;
    std::size_t extra_length = 0;
    std::size_t comment_length = 0;
    std::uint16_t disk = 0;
};

FixedPart read_fixed_part(const std::uint8_t* fixed) {
    FixedPart part;
    EntryInfo& entry = part.entry;
    entry.version_made_by = le16(fixed + field::version_made_by);
    entry.flag = le16(fixed + field::flag);
    entry.method = le16(fixed + field::method);
    entry.dos_date = le32(fixed + field::dos_date);
    entry.crc = le32(fixed + field::crc);
    entry.compressed_size = le32(fixed + field::compressed_size);
    entry.size = le32(fixed + field::size);
    part.name_length = le16(fixed + field::name_length);
    part.extra_length = le16(fixed + field::extra_length);
    part.comment_length = le16(fixed + field::comment_length);
    part.disk = le16(fixed + field::disk);
    entry.internal_attributes = le16(fixed + field::internal_attributes);
    entry.external_attributes = le32(fixed + field::external_attributes);
    entry.local_offset = le32(fixed + field::local_offset);
    return part;
}

// The zip64 field holds, in order, each value its classic field could not.
void apply_zip64_field(EntryInfo& entry, std::uint16_t disk, const std::string& shown) {
    const bool wide_size = entry.size == zip::classic_size_limit;
    const bool wide_compressed = entry.compressed_size == zip::classic_size_limit;
    const bool wide_offset = entry.local_offset == zip::classic_size_limit;
    const bool wide_disk = disk == 0xffff;
    if (!wide_size && !wide_compressed && !wide_offset && !wide_disk) {
        if (disk != 0)
            index_damaged(shown, "it spans several disks");
        return;
    }
    const std::optional<std::span<const std::uint8_t>> field =
        zip::find_extra(entry.central_extra, zip::zip64_extra_id);
    std::span<const std::uint8_t> values = field.value_or(std::span<const std::uint8_t>());
    auto wide = [&](std::uint64_t& target, std::size_t width) {
        if (!field || values.size() < width)
            entry_damaged(shown, entry, "lacks the zip64 sizes its index record calls for");
        target = width == 8 ? le64(values.data()) : le32(values.data());
        values = values.subspan(width);
    };
    if (wide_size)
        wide(entry.size, 8);
    if (wide_compressed)
        wide(entry.compressed_size, 8);
    if (wide_offset)
        wide(entry.local_offset, 8);
    std::uint64_t wide_disk_number = 0;
    if (wide_disk)
        wide(wide_disk_number, 4);
    if (wide_disk_number != 0)
        index_damaged(shown, "it spans several disks");
}

// Any name another tool stored is kept, folders and paths too; but not one
// that holds a byte no file name can, nor one that an extraction would put
// outside the folder it extracts to, which no night should pass on.
void check_name(const EntryInfo& entry, std::uint64_t number, const std::string& shown) {
    if (entry.name.empty())
        index_damaged(shown, "record " + std::to_string(number + 1) + " has no name");
    switch (held_name_fault(entry.name)) {
    case HeldNameFault::nul:
        entry_damaged(shown, entry, "holds a NUL in its name");
    case HeldNameFault::outside:
        throw ArchiverError(shown + " holds " + printable_name(entry.name) +
                            ", a name that would land outside the folder it is extracted to; "
                            "it is left as it is");
    case HeldNameFault::none:
        break;
    }
}

// The record `number` of the index, where `scan` has come to.
EntryInfo read_record(IndexScan& scan, std::uint64_t number, const EndRecords& end,
                      const std::string& shown) {
    const std::uint8_t* fixed = scan.take(zip::central_header_size);
    if (!fixed || le32(fixed) != zip::central_header_signature)
        index_damaged(shown, "it holds fewer than the " + std::to_string(end.count) +
                                 " entries its end record counts");
    FixedPart part = read_fixed_part(fixed);
    EntryInfo& entry = part.entry;
    const std::uint8_t* rest =
        scan.take(part.name_length + part.extra_length + part.comment_length);
    if (!rest)
        index_damaged(shown, "record " + std::to_string(number + 1) + " runs past its end");
    const std::uint8_t* extra = rest + part.name_length;
    const std::uint8_t* comment = extra + part.extra_length;
    entry.name.assign(reinterpret_cast<const char*>(rest), part.name_length);
    entry.central_extra.assign(extra, comment);
    entry.comment.assign(comment, comment + part.comment_length);
    check_name(entry, number, shown);
    apply_zip64_field(entry, part.disk, shown);
    return std::move(entry);
}

// Whether a record describes an entry checked before as it was, where it
// was: what its local header was checked against.
bool same_place(const EntryInfo& entry, const EntryInfo& checked) {
    return entry.local_offset == checked.local_offset && entry.name == checked.name &&
           entry.method == checked.method && entry.flag == checked.flag &&
           entry.crc == checked.crc && entry.compressed_size == checked.compressed_size &&
           entry.size == checked.size;
}

// Whether a record says all the same of an entry checked before, its place
// and all: an archive read back after a night holds every byte of the
// records it kept as they were.
bool same_record(const EntryInfo& entry, const EntryInfo& checked) {
    return same_place(entry, checked) && entry.dos_date == checked.dos_date &&
           entry.version_made_by == checked.version_made_by &&
           entry.internal_attributes == checked.internal_attributes &&
           entry.external_attributes == checked.external_attributes &&
           entry.central_extra == checked.central_extra && entry.comment == checked.comment;
}

} // namespace

RecordsRead read_index_records(const File& file, const EndRecords& end, const std::string& shown,
                               std::vector<EntryInfo>& entries, std::size_t unchanged) {
    if (end.offset > end.index_end || end.index_end - end.offset != end.size)
        index_damaged(shown, "its offset and size do not end it where its end record begins");
    IndexScan scan(file, end.offset, end.index_end, shown);
    // The entries already there are read over in place: an archive read
    // back holds no second copy of an index it held before.
    const std::size_t held = entries.size();
    unchanged = std::min(unchanged, held);
    const auto most = static_cast<std::size_t>(
        std::min<std::uint64_t>(end.count, end.size / zip::central_header_size));
    // With room for a night's entries beyond the index's own, so that the
    // archive read back after a night fits in the same memory: growing it
    // then would hold two indexes at once.
    if (most > entries.capacity())
        entries.reserve(most + most / 64 + 64);
    RecordsRead read;
    read.placed.reserve(most);
    for (std::uint64_t number = 0; number < end.count; ++number) {
        EntryInfo record = read_record(scan, number, end, shown);
        if (number >= held) {
            entries.push_back(std::move(record));
            read.placed.push_back(false);
            continue;
        }
        EntryInfo& slot = entries[static_cast<std::size_t>(number)];
        if (number >= unchanged) {
            slot = std::move(record);
            read.placed.push_back(false);
            continue;
        }
        const bool placed = same_place(record, slot);
        read.placed.push_back(placed);
        if (same_record(record, slot))
            continue;
        read.changed.push_back(static_cast<std::size_t>(number));
        if (placed)
            record.data_offset = slot.data_offset;
        slot = std::move(record);
    }
    if (scan.offset() != end.size)
        index_damaged(shown, "it holds more than the " + std::to_string(end.count) +
                                 " entries its end record counts");
    if (entries.size() > end.count)
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(end.count), entries.end());
    return read;
}

} // namespace vek
