#include "index_check.h"

#include "dos_name.h"
#include "end_records.h"
#include "in_parts.h"
#include "index_stage.h"
#include "zip_format.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

namespace vek {
namespace {

using zip::le16;
using zip::le32;
using zip::le64;
using zip::local_header_size;
constexpr std::size_t index_record_size = zip::central_header_size;
constexpr std::uint64_t descriptor_size = zip::shortest_descriptor;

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
        if (filled_ - at_ < n) {
            const std::size_t kept = filled_ - at_;
            std::memmove(window_.data(), window_.data() + at_, kept);
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>(window_.size() - kept, end_ - next_));
            const std::size_t got =
                read_index_bytes(file_, window_.data() + kept, want, next_, shown_);
            if (got != want)
                return nullptr;
            next_ += want;
            filled_ = kept + want;
            at_ = 0;
            if (filled_ < n)
                return nullptr;
        }
        const std::uint8_t* bytes = window_.data() + at_;
        at_ += n;
        offset_ += n;
        return bytes;
    }

    // How far the scan has come from where it began.
    std::uint64_t offset() const { return offset_; }

  private:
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

// The zip64 field of an extra field, if it has one: where its data begins
// and how long it is.
std::optional<std::pair<const std::uint8_t*, std::size_t>> find_zip64(const std::uint8_t* extra,
                                                                      std::size_t length) {
    if (auto field = zip::find_extra(std::span(extra, length), zip::zip64_extra_id))
        return std::make_pair(field->data(), field->size());
    return std::nullopt;
}

class Checker {
  public:
    Checker(const File& file, std::uint64_t length, const std::string& shown,
            std::span<const EntryInfo> unchanged, std::vector<EntryInfo> room)
        : file_(file), length_(length), shown_(shown), unchanged_(unchanged),
          room_(std::move(room)) {}

    CheckedIndex run() {
        EndRecords end = read_end_records(file_, length_, shown_);
        CheckedIndex index;
        index.comment = std::move(end.comment);
        index.offset = end.offset;
        index.size = end.size;
        index.entries = std::move(room_);
        index.entries.clear();
        read_records(end, index.entries);
        check_local_headers(end, index.entries);
        return index;
    }

  private:
    [[noreturn]] void damaged(const std::string& fault) const { index_damaged(shown_, fault); }

    [[noreturn]] void entry_damaged(const EntryInfo& entry, const std::string& fault) const {
        vek::entry_damaged(shown_, entry, fault);
    }

    void read_records(const EndRecords& end, std::vector<EntryInfo>& entries) {
        if (end.offset > end.index_end || end.index_end - end.offset != end.size)
            damaged("its offset and size do not end it where its end record begins");
        IndexScan scan(file_, end.offset, end.index_end, shown_);
        entries.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(end.count, end.size / 46)));
        for (std::uint64_t number = 0; number < end.count; ++number) {
            const std::uint8_t* fixed = scan.take(index_record_size);
            if (!fixed || le32(fixed) != zip::central_header_signature)
                damaged("it holds fewer than the " + std::to_string(end.count) +
                        " entries its end record counts");
            EntryInfo entry;
            entry.version_made_by = le16(fixed + 4);
            entry.flag = le16(fixed + 8);
            entry.method = le16(fixed + 10);
            entry.dos_date = le32(fixed + 12);
            entry.crc = le32(fixed + 16);
            entry.compressed_size = le32(fixed + 20);
            entry.size = le32(fixed + 24);
            const std::size_t name_length = le16(fixed + 28);
            const std::size_t extra_length = le16(fixed + 30);
            const std::size_t comment_length = le16(fixed + 32);
            const std::uint32_t disk = le16(fixed + 34);
            entry.internal_attributes = le16(fixed + 36);
            entry.external_attributes = le32(fixed + 38);
            entry.local_offset = le32(fixed + 42);
            const std::uint8_t* rest = scan.take(name_length + extra_length + comment_length);
            if (!rest)
                damaged("record " + std::to_string(number + 1) + " runs past its end");
            entry.name.assign(reinterpret_cast<const char*>(rest), name_length);
            entry.central_extra.assign(rest + name_length, rest + name_length + extra_length);
            entry.comment.assign(reinterpret_cast<const char*>(rest + name_length + extra_length),
                                 comment_length);
            check_name(entry, number);
            // The zip64 field holds, in order, each value its fixed field
            // could not.
            const bool wide_size = entry.size == zip::classic_size_limit;
            const bool wide_compressed = entry.compressed_size == zip::classic_size_limit;
            const bool wide_offset = entry.local_offset == zip::classic_size_limit;
            const bool wide_disk = disk == 0xffff;
            if (wide_size || wide_compressed || wide_offset || wide_disk) {
                auto field = find_zip64(rest + name_length, extra_length);
                const std::uint8_t* value = field ? field->first : nullptr;
                const std::uint8_t* value_end = field ? field->first + field->second : nullptr;
                auto wide = [&](std::uint64_t& target, std::size_t width) {
                    if (!value || value_end - value < static_cast<std::ptrdiff_t>(width))
                        entry_damaged(entry, "lacks the zip64 sizes its index record calls for");
                    target = width == 8 ? le64(value) : le32(value);
                    value += width;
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
                    damaged("it spans several disks");
            } else if (disk != 0) {
                damaged("it spans several disks");
            }
            entries.push_back(std::move(entry));
        }
        if (scan.offset() != end.size)
            damaged("it holds more than the " + std::to_string(end.count) +
                    " entries its end record counts");
    }

    // Only bare names: a name that reaches into a directory, or holds a
    // byte no file name can, is no name that pkzip stores.
    void check_name(const EntryInfo& entry, std::uint64_t number) const {
        const std::string& name = entry.name;
        if (name.empty())
            damaged("record " + std::to_string(number + 1) + " has no name");
        switch (entry_name_fault(name)) {
        case EntryNameFault::nul:
            entry_damaged(entry, "holds a NUL in its name");
        case EntryNameFault::not_bare:
            entry_damaged(entry, "is not under a bare name");
        case EntryNameFault::none:
            break;
        }
    }

    // The local headers are read in parts of the index, each on a thread
    // of its own: they lie scattered over the archive, a read apiece, and
    // the reads wait on the file, not on one another. Each part stops at its
    // first fault, so the earliest part's is the first fault in the index.
    void check_local_headers(const EndRecords& end, std::vector<EntryInfo>& entries) {
        starts_.reserve(entries.size());
        for (const EntryInfo& entry : entries)
            starts_.push_back(entry.local_offset);
        // An archive this program wrote lists its entries in the file's order.
        if (!std::is_sorted(starts_.begin(), starts_.end()))
            std::sort(starts_.begin(), starts_.end());
        // As many parts as the reads call for, or as the headers do where
        // one read takes in many of them: a thread beyond that costs more
        // in starting and in sharing the machine than it saves.
        const std::size_t want =
            std::max(header_reads() / reads_per_part, entries.size() / close_headers_per_part);
        const std::size_t parts = std::clamp<std::size_t>(
            std::min<std::size_t>(std::thread::hardware_concurrency(), want), 1, most_parts);
        const std::size_t part_length = (entries.size() + parts - 1) / parts;
        auto check_part = [&](std::size_t part) {
            HeaderWindow window;
            const std::size_t from = part * part_length;
            const std::size_t to = std::min(entries.size(), from + part_length);
            // A part reads no further than its own headers, so that the
            // parts together read each byte about once.
            for (std::size_t i = from; i < to; ++i)
                window.limit = std::max(window.limit, entries[i].local_offset + header_room);
            for (std::size_t i = from; i < to; ++i) {
                if (i < unchanged_.size() && same_place(entries[i], unchanged_[i]))
                    entries[i].data_offset = unchanged_[i].data_offset;
                else
                    check_local_header(end, entries[i], window);
            }
        };
        for (const std::exception_ptr& fault : run_in_parts(parts, check_part))
            if (fault)
                std::rethrow_exception(fault);
        check_overlaps(entries);
    }

    // Whether a record describes an entry checked before as it was, where
    // it was: what its local header was checked against.
    static bool same_place(const EntryInfo& entry, const EntryInfo& checked) {
        return entry.local_offset == checked.local_offset && entry.name == checked.name &&
               entry.method == checked.method && entry.flag == checked.flag &&
               entry.crc == checked.crc && entry.compressed_size == checked.compressed_size &&
               entry.size == checked.size;
    }

    // How many reads the local headers take, grouped as read_local groups
    // them.
    std::size_t header_reads() const {
        std::size_t reads = 0;
        std::uint64_t window = 0;
        std::uint64_t previous = 0;
        for (std::uint64_t start : starts_) {
            if (reads == 0 || start - previous > widest_gap ||
                start + header_room - window > longest_read) {
                ++reads;
                window = start;
            }
            previous = start;
        }
        return reads;
    }

    // Where one reader of local headers has read to.
    struct HeaderWindow {
        std::vector<std::uint8_t> bytes;
        std::uint64_t start = 0;
        std::uint64_t limit = 0; // where its part's last header may end
        std::vector<std::uint8_t> header;
    };

    // What there is of `size` bytes at `offset`, as read_at gives it. The
    // local headers lie in order: one read takes in the headers that follow
    // closely, as a read apiece made an archive of many small entries cost a
    // system call each; but never the data between headers far apart, which
    // would make a night that adds read the whole archive.
    std::size_t read_local(HeaderWindow& window, std::uint8_t* buffer, std::size_t size,
                           std::uint64_t offset) const {
        if (offset < window.start || offset + size > window.start + window.bytes.size()) {
            if (offset >= length_)
                return 0;
            std::uint64_t until = offset + size;
            for (auto next = std::upper_bound(starts_.begin(), starts_.end(), offset);
                 next != starts_.end() && *next <= until + widest_gap &&
                 *next + header_room - offset <= longest_read;
                 ++next)
                until = std::max(until, std::min(*next + header_room, window.limit));
            window.bytes.resize(static_cast<std::size_t>(std::min(until, length_) - offset));
            window.bytes.resize(
                read_index_bytes(file_, window.bytes.data(), window.bytes.size(), offset, shown_));
            window.start = offset;
        }
        const std::size_t got = static_cast<std::size_t>(
            std::min<std::uint64_t>(size, window.start + window.bytes.size() - offset));
        std::copy_n(window.bytes.data() + (offset - window.start), got, buffer);
        return got;
    }

    void check_local_header(const EndRecords& end, EntryInfo& entry, HeaderWindow& window) const {
        if (entry.local_offset > end.offset ||
            end.offset - entry.local_offset < local_header_size + entry.name.size())
            entry_damaged(entry, "lies past the start of the index");
        // Room for the name and for a zip64 field behind a short extra field.
        std::vector<std::uint8_t>& header = window.header;
        header.resize(local_header_size + entry.name.size() + 256);
        std::size_t got = read_local(window, header.data(), header.size(), entry.local_offset);
        if (got < local_header_size + entry.name.size() ||
            le32(header.data()) != zip::local_header_signature)
            entry_damaged(entry, "has no local header");
        const std::uint8_t* p = header.data();
        const std::size_t name_length = le16(p + 26);
        const std::size_t extra_length = le16(p + 28);
        // Compared as bytes: a name's bytes above 0x7f are negative as char.
        if (name_length != entry.name.size() ||
            std::memcmp(entry.name.data(), p + local_header_size, name_length) != 0)
            entry_damaged(entry, "has another name in its local header");
        if (le16(p + 8) != entry.method)
            entry_damaged(entry, "has another method in its local header");
        entry.data_offset = entry.local_offset + local_header_size + name_length + extra_length;
        if (entry.data_offset > end.offset ||
            end.offset - entry.data_offset < entry.compressed_size)
            entry_damaged(entry, "runs into the index");
        // A data descriptor after the data holds what the local header
        // leaves for later.
        if (entry.flag & zip::flag_data_descriptor) {
            if (end.offset - entry.data_offset - entry.compressed_size < descriptor_size)
                entry_damaged(entry, "runs into the index");
            return;
        }
        if (le32(p + 14) != entry.crc)
            entry_damaged(entry, "has another CRC in its local header");
        std::uint64_t compressed = le32(p + 18);
        std::uint64_t size = le32(p + 22);
        if (compressed == zip::classic_size_limit || size == zip::classic_size_limit) {
            if (got < local_header_size + name_length + extra_length) {
                header.resize(local_header_size + name_length + extra_length);
                if (read_local(window, header.data(), header.size(), entry.local_offset) !=
                    header.size())
                    entry_damaged(entry, "has no local header");
                p = header.data();
            }
            auto field = find_zip64(p + local_header_size + name_length, extra_length);
            // The local field holds both sizes, the full one first.
            if (!field || field->second < 16)
                entry_damaged(entry, "lacks the zip64 sizes its local header calls for");
            size = le64(field->first);
            compressed = le64(field->first + 8);
        }
        if (compressed != entry.compressed_size || size != entry.size)
            entry_damaged(entry, "has other sizes in its local header");
    }

    // Each entry ends before the next begins.
    void check_overlaps(const std::vector<EntryInfo>& entries) const {
        std::vector<const EntryInfo*> in_order;
        in_order.reserve(entries.size());
        for (const EntryInfo& entry : entries)
            in_order.push_back(&entry);
        auto by_offset = [](const EntryInfo* a, const EntryInfo* b) {
            return a->local_offset < b->local_offset;
        };
        // Sorted already when no two entries begin at one offset: the
        // order is then the only one.
        auto not_after = [](const EntryInfo* a, const EntryInfo* b) {
            return a->local_offset >= b->local_offset;
        };
        if (std::adjacent_find(in_order.begin(), in_order.end(), not_after) != in_order.end())
            std::sort(in_order.begin(), in_order.end(), by_offset);
        for (std::size_t i = 1; i < in_order.size(); ++i) {
            const EntryInfo& before = *in_order[i - 1];
            std::uint64_t end_of_before =
                before.data_offset + before.compressed_size +
                ((before.flag & zip::flag_data_descriptor) ? descriptor_size : 0);
            if (end_of_before > in_order[i]->local_offset)
                entry_damaged(*in_order[i], "overlaps entry " + printable_name(before.name));
        }
    }

    static constexpr std::uint64_t longest_read = std::uint64_t{128} << 10;
    static constexpr std::uint64_t widest_gap = std::uint64_t{16} << 10;
    static constexpr std::uint64_t header_room = 512;
    // A part of fewer reads costs more in starting its thread than its
    // reads cost; of headers close together, one read takes in many, and a
    // part of fewer costs more in starting than its checks.
    static constexpr std::size_t reads_per_part = 256;
    static constexpr std::size_t close_headers_per_part = 16384;
    static constexpr std::size_t most_parts = 16;

    const File& file_;
    std::uint64_t length_;
    const std::string& shown_;
    std::span<const EntryInfo> unchanged_;
    std::vector<EntryInfo> room_;
    std::vector<std::uint64_t> starts_; // of the local headers, in order
};

} // namespace

CheckedIndex read_checked_index(const File& file, std::uint64_t length, const std::string& shown,
                                std::span<const EntryInfo> unchanged, std::vector<EntryInfo> room) {
    return Checker(file, length, shown, unchanged, std::move(room)).run();
}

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
