/*
 * Writes an archive front to back: each entry's local header and data go to the file at once,
 * while its index record waits in memory until finish() writes the index and the end records. An
 * entry runs through open(), write() and end_entry(), with its state in writing_; begin_entry()
 * starts one to be deflated, and copy_stored() takes an old one through all three steps. CRC and
 * sizes are not in the header when it is first written, so end_entry() goes back and patches them
 * in. A writer may also carry on in an archive whose first records are kept.
 */
#include "zip_writer.h"

#include "archiver_error.h"
#include "clock.h"
#include "dos_error.h"
#include "zip_format.h"

#include <algorithm>
#include <cassert>

namespace vek {

// Packs a local time as DOS does, from the high bits down: 7 bits of years since 1980, 4 of month,
// 5 of day, 5 of hour, 6 of minutes and 5 of seconds halved. 13:45:31 gives 13, 45 and 15, so an
// odd second is lost.
std::uint32_t dos_date_time(std::time_t moment) {
    std::tm local = local_time(moment);
    // tm_year counts from 1900, so 80 is 1980. An earlier moment becomes the first one the format
    // can hold, 1 January 1980 at midnight.
    if (local.tm_year < 80)
        return (1u << 21) | (1u << 16);
    // 2107 is the last year that fits in 7 bits (127); a later moment becomes 31 December 2107,
    // 23:59:58.
    if (local.tm_year > 207)
        return (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
    return (static_cast<std::uint32_t>(local.tm_year - 80) << 25) |
           (static_cast<std::uint32_t>(local.tm_mon + 1) << 21) |
           (static_cast<std::uint32_t>(local.tm_mday) << 16) |
           (static_cast<std::uint32_t>(local.tm_hour) << 11) |
           (static_cast<std::uint32_t>(local.tm_min) << 5) |
           static_cast<std::uint32_t>(local.tm_sec / 2);
}

// The zip64 block holds sizes and an offset true only of the old place, and the writer makes its
// own. Trailing bytes that form no whole block are dropped too, as the walk ends there.
std::vector<std::uint8_t> without_zip64(const std::vector<std::uint8_t>& extra) {
    std::vector<std::uint8_t> kept;
    zip::walk_extra(extra, [&](const zip::ExtraBlock& block) {
        if (block.id != zip::zip64_extra_id)
            kept.insert(kept.end(), block.whole.begin(), block.whole.end());
        // Never stops the walk, so a second zip64 block is left out as well.
        return false;
    });
    return kept;
}

std::vector<std::uint8_t> index_end(std::uint64_t entries, std::uint64_t index_size,
                                    std::uint64_t index_offset, const std::string& comment) {
    std::vector<std::uint8_t> out;
    // Reaching the limit is enough, since the limit itself is the mark for "see the zip64 record":
    // 65534 entries fit the classic field, 65535 do not.
    const bool zip64 = entries >= zip::classic_count_limit ||
                       index_size >= zip::classic_size_limit ||
                       index_offset >= zip::classic_size_limit;
    if (zip64) {
        // The zip64 end record comes right after the index, so this holds only if the caller
        // writes these bytes there. The locator below passes the offset on to readers.
        const std::uint64_t record_at = index_offset + index_size;
        zip::put_le(out, zip::zip64_end_signature, 4);
        // The record's length leaves out its signature and this field itself: 56 - 12 = 44.
        zip::put_le(out, zip::zip64_end_size - 12, 8);
        zip::put_le(out, 45, 2);
        zip::put_le(out, 45, 2);
        zip::put_le(out, 0, 4);
        zip::put_le(out, 0, 4);
        zip::put_le(out, entries, 8);
        zip::put_le(out, entries, 8);
        zip::put_le(out, index_size, 8);
        zip::put_le(out, index_offset, 8);
        zip::put_le(out, zip::zip64_locator_signature, 4);
        zip::put_le(out, 0, 4);
        zip::put_le(out, record_at, 8);
        zip::put_le(out, 1, 4);
    }
    const std::size_t comment_length = std::min(comment.size(), zip::longest_comment);
    zip::put_le(out, zip::end_signature, 4);
    zip::put_le(out, 0, 4); // this disk, the index's disk
    // With 70000 entries the classic fields say 0xffff and the zip64 record has the true count.
    const std::uint64_t count = std::min(entries, zip::classic_count_limit);
    zip::put_le(out, count, 2);
    zip::put_le(out, count, 2);
    zip::put_le(out, std::min(index_size, zip::classic_size_limit), 4);
    zip::put_le(out, std::min(index_offset, zip::classic_size_limit), 4);
    zip::put_le(out, comment_length, 2);
    out.insert(out.end(), comment.begin(), comment.begin() + static_cast<long>(comment_length));
    return out;
}

ZipWriter::ZipWriter(ArchiveFile& file, const std::string& shown) : file_(file), shown_(shown) {}

// Carries on at `from` behind entries that stay. The counts start from the kept records, so that
// the end records cover old and new alike; the kept records themselves are only written in
// finish().
ZipWriter::ZipWriter(ArchiveFile& file, std::uint64_t from, KeptIndex kept,
                     const std::string& shown)
    : file_(file), shown_(shown), kept_(kept) {
    file_.move_to(from);
    index_size_ = kept.length;
    written_entries_ = kept.entries;
}

// A writer dropped before finish(), as when an exception passes, abandons the file.
ZipWriter::~ZipWriter() {
    if (!done_)
        abandon();
}

void ZipWriter::abandon() {
    file_.abandon();
    done_ = true;
}

// Where the file recorded no failure of its own, as when an entry outgrew a header without zip64
// room, the error is given as a device I/O error.
void ZipWriter::fail() const {
    const std::optional<DosErrorCode> code = file_.failure();
    throw failure("cannot write " + shown_, DosError(code.value_or(DosErrorCode::device_io_error)));
}

void ZipWriter::open(EntryHeader header) {
    assert(!done_); // no entry after the index
    // The headers one way only, so that an archive reads the same whichever
    // way it was written: the level in the flag's bits, the CRC
    // and sizes filled in once the data is written, and a local zip64 field
    // with room for both sizes when they may outgrow the classic ones.
    if (header.level == 8 || header.level == 9)
        header.flag |= 2;
    else if (header.level == 2)
        header.flag |= 4;
    else if (header.level == 1)
        header.flag |= 6;
    // Position and comment must be set before the two calls below: one works out the zip64 field's
    // place from this position, the other records both the offset and the comment's length.
    const std::uint64_t at = file_.position();
    writing_.local_header = at;
    writing_.comment = header.comment;
    make_local_header(header);
    make_index_record(header);
    write_direct(header_);
    // write_direct() has just counted the header as stored bytes; only the data after it may count
    // towards the compressed size.
    writing_.stored = 0;
}

void ZipWriter::make_local_header(const EntryHeader& header) {
    const std::string& name = header.name;
    const std::vector<std::uint8_t>& local_extra = header.local_extra;
    const bool zip64 = header.zip64;
    // Four bytes of id and length, then two 64-bit sizes.
    const std::size_t zip64_room = zip64 ? 20 : 0;
    // The buffer is used again for each entry and may hold the last one's bytes, so every field of
    // the fixed part is set below, zeros included.
    header_.resize(zip::local_header_size + name.size() + local_extra.size() + zip64_room);
    std::uint8_t* h = header_.data();
    zip::store_le(h, zip::local_header_signature, 4);
    zip::store_le(h + zip::local_field::version_needed, zip64 ? 45 : 20, 2);
    zip::store_le(h + zip::local_field::flag, header.flag, 2);
    zip::store_le(h + zip::local_field::method, static_cast<std::uint64_t>(header.method), 2);
    zip::store_le(h + zip::local_field::dos_date, header.dos_date, 4);
    zip::store_le(h + zip::local_field::crc, 0, 4);
    // With zip64 room the classic sizes start out at the limit, which sends a reader to the zip64
    // field. patch_local_header() puts the real sizes over them if both turn out to fit.
    zip::store_le(h + zip::local_field::compressed_size, zip64 ? zip::classic_size_limit : 0, 4);
    zip::store_le(h + zip::local_field::size, zip64 ? zip::classic_size_limit : 0, 4);
    zip::store_le(h + zip::local_field::name_length, name.size(), 2);
    zip::store_le(h + zip::local_field::extra_length, local_extra.size() + zip64_room, 2);
    std::uint8_t* rest = std::copy(name.begin(), name.end(), h + zip::local_header_size);
    rest = std::copy(local_extra.begin(), local_extra.end(), rest);
    // Zero means no room was made; no real field can lie there, as at least the 30 bytes of the
    // fixed part come before it.
    writing_.zip64_field = 0;
    if (zip64) {
        // A position in the file, not in the header: with the header at 1000, a name of 5 bytes
        // and no other extra field, it is 1035.
        writing_.zip64_field = writing_.local_header + static_cast<std::uint64_t>(rest - h);
        zip::store_le(rest, zip::zip64_extra_id, 2);
        zip::store_le(rest + 2, 16, 2);
        std::fill_n(rest + 4, 16, std::uint8_t{0});
    }
}

// Builds the record as far as it is known before the data. The comment's length is set but its
// bytes are not appended: complete_index_record() may still add to the extra field, which must
// come before the comment.
void ZipWriter::make_index_record(const EntryHeader& header) {
    const std::string& name = header.name;
    const std::vector<std::uint8_t>& central_extra = header.central_extra;
    std::vector<std::uint8_t>& record = writing_.record;
    record.resize(zip::central_header_size + name.size() + central_extra.size());
    std::uint8_t* r = record.data();
    zip::store_le(r, zip::central_header_signature, 4);
    zip::store_le(r + zip::central_field::version_made_by,
                  static_cast<std::uint64_t>(header.version_made_by), 2);
    zip::store_le(r + zip::central_field::version_needed, 20, 2);
    zip::store_le(r + zip::central_field::flag, header.flag, 2);
    zip::store_le(r + zip::central_field::method, static_cast<std::uint64_t>(header.method), 2);
    zip::store_le(r + zip::central_field::dos_date, header.dos_date, 4);
    std::fill_n(r + zip::central_field::crc, 12, std::uint8_t{0}); // CRC and sizes, once known
    zip::store_le(r + zip::central_field::name_length, name.size(), 2);
    zip::store_le(r + zip::central_field::extra_length, central_extra.size(), 2);
    zip::store_le(r + zip::central_field::comment_length, writing_.comment.size(), 2);
    zip::store_le(r + zip::central_field::disk, 0, 2);
    zip::store_le(r + zip::central_field::internal_attributes, header.internal_attributes, 2);
    zip::store_le(r + zip::central_field::external_attributes, header.external_attributes, 4);
    zip::store_le(r + zip::central_field::local_offset,
                  std::min(writing_.local_header, zip::classic_size_limit), 4);
    std::uint8_t* rest = std::copy(name.begin(), name.end(), r + zip::central_header_size);
    std::copy(central_extra.begin(), central_extra.end(), rest);
}

void ZipWriter::write_direct(std::span<const std::uint8_t> data) {
    if (!file_.write(data))
        fail();
    writing_.stored += data.size();
}

// The entry's CRC and sizes, in its local header and in its index record,
// with the zip64 field the record needs for what outgrows its fields.
void ZipWriter::close_direct(std::uint64_t size, std::uint32_t crc,
                             std::span<const std::uint8_t> central_extra) {
    // Must come before add_to_index(), which copies the record as it then stands.
    complete_index_record(size, crc, central_extra);
    add_to_index();
    patch_local_header(size, crc);
}

void ZipWriter::complete_index_record(std::uint64_t size, std::uint32_t crc,
                                      std::span<const std::uint8_t> central_extra) {
    const std::uint64_t stored = writing_.stored;
    const std::uint64_t at = writing_.local_header;
    const std::uint64_t limit = zip::classic_size_limit;
    std::vector<std::uint8_t>& record = writing_.record;
    // Asks for record.data() on each call, because the insertions below may move the record's
    // bytes.
    auto put_at = [&](std::size_t offset, std::uint64_t value, int width) {
        zip::store_le(record.data() + offset, value, width);
    };
    // Extra data known only at the entry's end; the length field is raised with it, and the zip64
    // block below adds to that new length.
    if (!central_extra.empty()) {
        put_at(zip::central_field::extra_length,
               zip::le16(record.data() + zip::central_field::extra_length) + central_extra.size(),
               2);
        record.insert(record.end(), central_extra.begin(), central_extra.end());
    }
    if (stored >= limit || size >= limit || at >= limit) {
        // The maker's system, in the high byte, stays.
        const std::uint16_t made_by =
            zip::le16(record.data() + zip::central_field::version_made_by);
        // An entry made on Unix goes from 0x0314 to 0x032d.
        put_at(zip::central_field::version_made_by, (made_by & 0xff00u) | 45u, 2);
        put_at(zip::central_field::version_needed, 45, 2);
    }
    put_at(zip::central_field::crc, crc, 4);
    put_at(zip::central_field::compressed_size, std::min(stored, limit), 4);
    put_at(zip::central_field::size, std::min(size, limit), 4);
    // Only the values that reach the limit go into the block. A size of 5 GiB, stored in 1 GiB at
    // offset 6 GiB, gives 16 bytes: the size and the offset. The order below is the format's, and
    // a reader tells the values apart only by which classic fields are at the limit.
    const std::uint64_t wide =
        (size >= limit ? 8 : 0) + (stored >= limit ? 8 : 0) + (at >= limit ? 8 : 0);
    if (wide > 0) {
        put_at(zip::central_field::extra_length,
               zip::le16(record.data() + zip::central_field::extra_length) + 4 + wide, 2);
        zip::put_le(record, zip::zip64_extra_id, 2);
        zip::put_le(record, wide, 2);
        if (size >= limit)
            zip::put_le(record, size, 8);
        if (stored >= limit)
            zip::put_le(record, stored, 8);
        if (at >= limit)
            zip::put_le(record, at, 8);
    }
}

void ZipWriter::add_to_index() {
    const std::vector<std::uint8_t>& record = writing_.record;
    // The index grows in parts of about 1 MiB, so that a large one is not copied whole each time
    // it needs more room. A record is never split: a part may run past 1 MiB by its last record.
    constexpr std::size_t index_part = std::size_t{1} << 20;
    if (index_.empty() || index_.back().size() >= index_part) {
        index_.emplace_back();
        index_.back().reserve(index_part + record.size() + writing_.comment.size());
    }
    std::vector<std::uint8_t>& part = index_.back();
    part.insert(part.end(), record.begin(), record.end());
    part.insert(part.end(), writing_.comment.begin(), writing_.comment.end());
    index_size_ += record.size() + writing_.comment.size();
    ++written_entries_;
}

void ZipWriter::patch_local_header(std::uint64_t size, std::uint32_t crc) {
    const std::uint64_t stored = writing_.stored;
    const std::uint64_t at = writing_.local_header;
    const std::uint64_t limit = zip::classic_size_limit;
    std::uint8_t patch[16];
    zip::store_le(patch, crc, 4);
    bool patched = file_.write_at(at + zip::local_field::crc, std::span(patch, 4));
    // The same limit as in the index record. An entry that reaches it needs the room that open()
    // made, which cannot be added once data follows the header.
    if (size >= limit || stored >= limit) {
        // Both sizes in the local zip64 field; there is none without room.
        if (writing_.zip64_field == 0)
            fail();
        // The zip64 field has the content's size first and the stored size second; the classic
        // fields below have them the other way round.
        zip::store_le(patch, size, 8);
        zip::store_le(patch + 8, stored, 8);
        patched = patched && file_.write_at(writing_.zip64_field + 4, std::span(patch, 16));
    } else {
        // The two classic sizes lie side by side, at 18 and 22, so one write of 8 bytes covers
        // both.
        zip::store_le(patch, stored, 4);
        zip::store_le(patch + 4, size, 4);
        patched =
            patched && file_.write_at(at + zip::local_field::compressed_size, std::span(patch, 8));
    }
    if (!patched)
        fail();
}

// Bytes that belong to no entry: they are not counted as stored, but entries after them get the
// right offset, as open() takes it from the file's position.
void ZipWriter::write_front(std::span<const std::uint8_t> bytes) {
    if (!file_.write(bytes))
        fail();
}

// Writes an old entry anew without inflating it, and returns where its stored bytes begin in this
// file. Size and CRC are taken from `like`, not worked out from the bytes that pass.
std::uint64_t
ZipWriter::copy_stored(const EntryInfo& like, const std::vector<std::uint8_t>& local_extra,
                       const std::function<void(std::span<std::uint8_t>)>& read_stored) {
    const bool zip64 =
        like.size >= zip::classic_size_limit || like.compressed_size >= zip::classic_size_limit;
    // The old entry's flag is kept, the level's bits among them. Its sizes
    // go into the headers, so no descriptor need follow; but an encrypted
    // entry's header is checked against its time where a descriptor
    // follows and against its CRC where none does, so there one follows.
    const bool descriptor =
        (like.flag & zip::flag_encrypted) && (like.flag & zip::flag_data_descriptor);
    const unsigned flag = descriptor ? like.flag : like.flag & ~zip::flag_data_descriptor;
    open({.name = like.name,
          .dos_date = like.dos_date,
          .internal_attributes = like.internal_attributes,
          .external_attributes = like.external_attributes,
          .local_extra = without_zip64(local_extra),
          .central_extra = without_zip64(like.central_extra.vector()),
          .comment = like.comment.text(),
          .method = like.method,
          .version_made_by = like.version_made_by,
          .flag = flag,
          .zip64 = zip64});
    // Either way the local header has gone through the file's callbacks.
    const std::uint64_t data = file_.position();
    // At most 1 MiB at a time: 2.5 MiB pass as 1, 1 and 0.5. An entry without stored bytes gets an
    // empty buffer and skips the loop.
    buffer_.resize(
        static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, like.compressed_size)));
    for (std::uint64_t left = like.compressed_size; left > 0;) {
        std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), left));
        read_stored(std::span(buffer_.data(), part));
        write(std::span(buffer_.data(), part));
        left -= part;
    }
    end_entry(like.size, like.crc);
    // Written past write_direct(), and after end_entry(), so that the descriptor is not counted in
    // the compressed size. With its signature it takes 16 bytes, or 24 with zip64 sizes.
    if (descriptor) {
        std::vector<std::uint8_t> after;
        zip::put_le(after, zip::descriptor_signature, 4);
        zip::put_le(after, like.crc, 4);
        zip::put_le(after, like.compressed_size, zip64 ? 8 : 4);
        zip::put_le(after, like.size, zip64 ? 8 : 4);
        if (!file_.write(after))
            fail();
    }
    return data;
}

void ZipWriter::begin_entry(const std::string& name, std::uint32_t dos_date,
                            const EntryLabel& label, std::uint64_t size,
                            std::uint64_t deflated_bound, Strength strength) {
    // Decided before any data is written, so it goes by the largest deflated size the caller
    // expects, not the real one.
    const bool zip64 = size >= zip::classic_size_limit || deflated_bound >= zip::classic_size_limit;
    std::uint32_t external = zip::dos_archive;
    int made_by = zip::made_on_dos << 8;
    if (label.permissions) {
        // The mode goes into the high half: 0644 gives 0x81a40020, and 0444, which the owner
        // cannot write, gives 0x81240021 with the DOS read-only bit.
        const std::uint32_t permissions = *label.permissions & 07777;
        external |= (zip::unix_regular_file | permissions) << 16;
        if (!(permissions & 0200))
            external |= zip::dos_read_only;
        made_by = zip::made_on_unix << 8 | zip::version_written;
    }
    const unsigned flag = label.utf8_name ? zip::flag_utf8_name : 0;
    open({.name = name,
          .dos_date = dos_date,
          .external_attributes = external,
          .comment = label.comment,
          .method = zip::method_deflated,
          .level = levels_of(strength).recorded,
          .version_made_by = made_by,
          .flag = flag,
          .zip64 = zip64});
}

void ZipWriter::write(std::span<const std::uint8_t> data) {
    if (!data.empty())
        write_direct(data);
}

void ZipWriter::end_entry(std::uint64_t size, std::uint32_t crc,
                          std::span<const std::uint8_t> central_extra) {
    close_direct(size, crc, central_extra);
}

void ZipWriter::finish(const std::string& comment, bool durably, const ByteSource* saved) {
    // From here on the destructor leaves the file alone, also when a write below fails.
    done_ = true;
    // The index begins here, behind the last entry; index_end() needs this offset.
    const std::uint64_t at = file_.position();
    bool written = true;
    // The kept records come from the copy saved of what the night wrote
    // over: the new entries stand where the archive's own were.
    assert(kept_.length == 0 || saved);
    std::vector<std::uint8_t> kept(
        static_cast<std::size_t>(std::min<std::uint64_t>(kept_.length, std::uint64_t{256} << 10)));
    // Copies the kept records unchanged, so the offsets in them must still be true. The buffer
    // shrinks for the last part, and `done` grows by that smaller size: 600 KiB pass as 256, 256
    // and 88.
    for (std::uint64_t done = 0; written && done < kept_.length; done += kept.size()) {
        kept.resize(
            static_cast<std::size_t>(std::min<std::uint64_t>(kept.size(), kept_.length - done)));
        saved->read(kept_.offset + done, kept);
        written = file_.write(kept);
    }
    // The new records follow the kept ones, in the order their entries were ended.
    for (const std::vector<std::uint8_t>& part : index_)
        written = written && file_.write(part);
    // Every byte of the comment is kept, a NUL among them: it is counted,
    // not ended.
    const std::vector<std::uint8_t> end = index_end(written_entries_, index_size_, at, comment);
    // The file is closed only if every write went through, and is then asked once more for a
    // failure that no call returned.
    if (!written || !file_.write(end) || !file_.close(durably) || file_.failure())
        fail();
}

} // namespace vek
