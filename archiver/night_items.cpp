/*
 * Feeds an entry's new content to deflation front to back, the old entry's inflated bytes first
 * and then the file's, and later compares the archive read back with what was written. The old
 * reader and the file are each opened only when their first byte is needed.
 */
#include "night_items.h"

#include "archive_file.h"
#include "dos_name.h"
#include "zip_reader.h"

namespace vek {

void Content::read_exactly(std::span<std::uint8_t> buffer) {
    if (done_ < old_size_) {
        if (!reader_)
            reader_ = old_();
        // A buffer may span the joint: with old_size_ 100, file_from_ 40 and done_ 90, a buffer of
        // 30 takes 10 old bytes here, then 20 from file offset 100 - 100 + 40 = 40.
        std::size_t part =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), old_size_ - done_));
        reader_->read_exactly(buffer.subspan(0, part));
        done_ += part;
        buffer = buffer.subspan(part);
        if (done_ == old_size_) {
            // The old content's end and CRC are checked before any byte of the file follows it.
            reader_->finish();
            reader_.reset();
        }
    }
    if (buffer.empty())
        return;
    std::uint64_t file_offset = done_ - old_size_ + file_from_;
    if (!handle_.is_open())
        handle_ = file_.open();
    read_exactly_at(handle_, buffer.data(), buffer.size(), file_offset, file_.name);
    // Without old content this stays 0, and Item::file_record() takes content_crc instead.
    if (old_size_ > 0)
        file_crc_ = crc32_of(buffer, file_crc_);
    done_ += buffer.size();
    if (done_ == size())
        handle_.close();
}

std::optional<std::string> first_mismatch(ZipReader& reader, std::size_t unchanged,
                                          const std::vector<Expected>& expected) {
    // Must come first: it keeps every index `unchanged + i` below within the entries.
    if (reader.entries().size() != unchanged + expected.size())
        return "entry count";
    if (!reader.changed().empty())
        return printable_name(reader.entries()[reader.changed().front()].name);
    std::vector<std::uint8_t> buffer(std::size_t{256} << 10);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::size_t at = unchanged + i;
        const EntryInfo& entry = reader.entries()[at];
        const Expected& want = expected[i];
        if (entry.name != want.name || entry.size != want.size || entry.crc != want.crc)
            return want.name;
        if (!want.check)
            continue;
        reader.open_entry(at);
        std::uint64_t total = 0;
        std::uint32_t crc = 0;
        while (std::size_t got = reader.read(buffer)) {
            crc = crc32_of(std::span(buffer.data(), got), crc);
            total += got;
        }
        reader.close_entry();
        // The index's figures agreed above; this proves the inflated bytes themselves.
        if (total != want.size || crc != want.crc)
            return want.name;
    }
    return std::nullopt;
}

} // namespace vek
