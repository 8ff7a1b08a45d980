#include "end_records.h"

#include "archiver_error.h"
#include "index_stage.h"
#include "zip_format.h"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

namespace vek {
namespace {

using zip::end_size;
using zip::le16;
using zip::le32;
using zip::le64;
namespace end_field = zip::end_field;
namespace zip64_field = zip::zip64_end_field;
namespace locator_field = zip::locator_field;

// The end record's own fields, the disks' included, as it was found.
struct ClassicEnd {
    std::uint16_t disk = 0;
    std::uint16_t index_disk = 0;
    std::uint64_t on_disk = 0;
    EndRecords records;
};

// Where in `tail` the end record begins: where nothing follows its comment,
// or failing that, where bytes do, as an archive written to a pipe may be
// padded.
std::optional<std::size_t> find_end_record(std::span<const std::uint8_t> tail) {
    for (bool padded : {false, true}) {
        for (std::size_t at = tail.size() >= end_size ? tail.size() - end_size + 1 : 0; at-- > 0;) {
            const std::uint8_t* p = tail.data() + at;
            const std::size_t ends_at = at + end_size + le16(p + end_field::comment_length);
            if (le32(p) == zip::end_signature &&
                (ends_at == tail.size() || (padded && ends_at < tail.size())))
                return at;
        }
    }
    return std::nullopt;
}

ClassicEnd read_classic_end(const File& file, std::uint64_t length, const std::string& shown) {
    // The end record is the last thing in the archive; only its comment
    // follows it.
    std::vector<std::uint8_t> tail(
        static_cast<std::size_t>(std::min<std::uint64_t>(length, end_size + zip::longest_comment)));
    const std::uint64_t tail_start = length - tail.size();
    if (read_index_bytes(file, tail.data(), tail.size(), tail_start, shown) != tail.size())
        throw ArchiverError(shown + " became shorter while it was read");
    const std::optional<std::size_t> found = find_end_record(tail);
    if (!found)
        throw ArchiverError(shown + " is not a zip archive");
    const std::uint8_t* record = tail.data() + *found;
    ClassicEnd end;
    end.records.comment.assign(reinterpret_cast<const char*>(record + end_size),
                               le16(record + end_field::comment_length));
    end.disk = le16(record + end_field::disk);
    end.index_disk = le16(record + end_field::index_disk);
    end.on_disk = le16(record + end_field::count_on_disk);
    end.records.count = le16(record + end_field::count);
    end.records.size = le32(record + end_field::index_size);
    end.records.offset = le32(record + end_field::index_offset);
    end.records.index_end = tail_start + *found;
    return end;
}

// Where the locator before the end record says the zip64 end record is;
// nothing when there is no locator.
std::optional<std::uint64_t> zip64_end_at(const File& file, std::uint64_t end_at,
                                          const std::string& shown) {
    constexpr std::size_t locator_size = zip::zip64_locator_size;
    std::uint8_t locator[locator_size];
    if (end_at < locator_size ||
        read_index_bytes(file, locator, locator_size, end_at - locator_size, shown) !=
            locator_size ||
        le32(locator) != zip::zip64_locator_signature)
        return std::nullopt;
    if (le32(locator + locator_field::end_disk) != 0 || le32(locator + locator_field::disks) != 1)
        index_damaged(shown, "it spans several disks");
    return le64(locator + locator_field::end_offset);
}

// The counts and places of the zip64 end record at `zip64_at` over the
// classic ones, which must hold the same or say "see the zip64 record".
void apply_zip64_end(const File& file, std::uint64_t zip64_at, const std::string& shown,
                     ClassicEnd& end) {
    const std::uint64_t locator_at = end.records.index_end - zip::zip64_locator_size;
    std::uint8_t record[zip::zip64_end_size];
    if (zip64_at > locator_at || locator_at - zip64_at < zip::zip64_end_size ||
        read_index_bytes(file, record, sizeof record, zip64_at, shown) != sizeof record ||
        le32(record) != zip::zip64_end_signature)
        index_damaged(shown, "its zip64 end record is missing");
    // Its size field counts what follows the signature and the field itself.
    if (le64(record + zip64_field::record_size) + 12 != locator_at - zip64_at)
        index_damaged(shown, "its zip64 end record is not where its locator says");
    // An encrypted index is told by the version its end record needs; its
    // counts and places are masked, so nothing else there is true.
    if ((le16(record + zip64_field::version_needed) & 0xff) >= zip::version_of_encrypted_index)
        throw ArchiverError("the index of " + shown +
                            " is encrypted, which this program cannot read");
    const std::uint64_t count = le64(record + zip64_field::count);
    if (le32(record + zip64_field::disk) != 0 || le32(record + zip64_field::index_disk) != 0 ||
        le64(record + zip64_field::count_on_disk) != count ||
        (end.disk != 0 && end.disk != 0xffff) || (end.index_disk != 0 && end.index_disk != 0xffff))
        index_damaged(shown, "it spans several disks");
    const std::uint64_t size = le64(record + zip64_field::index_size);
    const std::uint64_t offset = le64(record + zip64_field::index_offset);
    EndRecords& records = end.records;
    if ((records.count != zip::classic_count_limit && records.count != count) ||
        (end.on_disk != zip::classic_count_limit && end.on_disk != count) ||
        (records.size != zip::classic_size_limit && records.size != size) ||
        (records.offset != zip::classic_size_limit && records.offset != offset))
        index_damaged(shown, "its end records disagree");
    records.count = count;
    records.size = size;
    records.offset = offset;
    records.index_end = zip64_at;
}

} // namespace

EndRecords read_end_records(const File& file, std::uint64_t length, const std::string& shown) {
    ClassicEnd end = read_classic_end(file, length, shown);
    if (std::optional<std::uint64_t> zip64_at = zip64_end_at(file, end.records.index_end, shown)) {
        apply_zip64_end(file, *zip64_at, shown, end);
    } else if (end.disk != 0 || end.index_disk != 0 || end.on_disk != end.records.count) {
        index_damaged(shown, "it spans several disks");
    }
    return std::move(end.records);
}

} // namespace vek
