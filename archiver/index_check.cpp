#include "index_check.h"

#include "dos_name.h"
#include "end_records.h"
#include "in_parts.h"
#include "index_records.h"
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
constexpr std::uint64_t descriptor_size = zip::shortest_descriptor;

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
        read_index_records(file_, end, shown_, index.entries);
        check_local_headers(end, index.entries);
        return index;
    }

  private:
    [[noreturn]] void damaged(const std::string& fault) const { index_damaged(shown_, fault); }

    [[noreturn]] void entry_damaged(const EntryInfo& entry, const std::string& fault) const {
        vek::entry_damaged(shown_, entry, fault);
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
            const auto field = zip::find_extra(
                std::span(p + local_header_size + name_length, extra_length), zip::zip64_extra_id);
            // The local field holds both sizes, the full one first.
            if (!field || field->size() < 16)
                entry_damaged(entry, "lacks the zip64 sizes its local header calls for");
            size = le64(field->data());
            compressed = le64(field->data() + 8);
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
