#include "local_headers.h"

#include "dos_name.h"
#include "in_parts.h"
#include "index_stage.h"
#include "zip_format.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <thread>

namespace vek {
namespace {

using zip::le16;
using zip::le32;
using zip::le64;
using zip::local_header_size;
namespace field = zip::local_field;

// Where one reader of local headers has read to.
struct HeaderWindow {
    std::vector<std::uint8_t> bytes;
    std::uint64_t start = 0;
    std::uint64_t limit = 0; // where its part's last header may end
    std::vector<std::uint8_t> header;
};

// The local headers read where the index says they begin. They lie in
// order: one read takes in the headers that follow closely, as a read apiece
// made an archive of many small entries cost a system call each; but never
// the data between headers far apart, which would make a night that adds
// read the whole archive.
class HeaderReads {
  public:
    // A header and what may follow it of its extra field, read together.
    static constexpr std::uint64_t header_room = 512;

    // The headers of `entries` at `to_read`.
    HeaderReads(const File& file, std::uint64_t length, const std::string& shown,
                const std::vector<EntryInfo>& entries, const std::vector<std::size_t>& to_read)
        : file_(file), length_(length), shown_(shown) {
        starts_.reserve(to_read.size());
        for (std::size_t i : to_read)
            starts_.push_back(entries[i].local_offset);
        // An archive this program wrote lists its entries in the file's order.
        if (!std::is_sorted(starts_.begin(), starts_.end()))
            std::sort(starts_.begin(), starts_.end());
    }

    // How many reads the headers take, grouped as read() groups them.
    std::size_t reads() const {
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

    // Asks for every read of the headers ahead, as read() groups them, so
    // that they are in flight together rather than one after another.
    void ask_ahead() const {
        std::uint64_t window = 0;
        std::uint64_t until = 0;
        for (std::size_t k = 0; k < starts_.size(); ++k) {
            const std::uint64_t start = starts_[k];
            if (k == 0 || start - starts_[k - 1] > widest_gap ||
                start + header_room - window > longest_read) {
                if (k != 0)
                    ahead(window, until);
                window = start;
            }
            until = std::min(start + header_room, length_);
        }
        if (!starts_.empty())
            ahead(window, until);
    }

    // What there is of `size` bytes at `offset`, through `window`.
    std::size_t read(HeaderWindow& window, std::uint8_t* buffer, std::size_t size,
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

  private:
    void ahead(std::uint64_t from, std::uint64_t until) const {
        if (until > from)
            file_.will_read(static_cast<std::int64_t>(from),
                            static_cast<std::int64_t>(until - from));
    }

    static constexpr std::uint64_t longest_read = std::uint64_t{128} << 10;
    static constexpr std::uint64_t widest_gap = std::uint64_t{16} << 10;

    const File& file_;
    std::uint64_t length_;
    const std::string& shown_;
    std::vector<std::uint64_t> starts_; // of the local headers, in order
};

// The header's place, name and method against the index record's, and
// where its data begins; `got` bytes of it are in `p`.
void check_header_place(EntryInfo& entry, const std::uint8_t* p, std::size_t got,
                        std::uint64_t index_offset, const std::string& shown) {
    if (got < local_header_size + entry.name.size() || le32(p) != zip::local_header_signature)
        entry_damaged(shown, entry, "has no local header");
    const std::size_t name_length = le16(p + field::name_length);
    const std::size_t extra_length = le16(p + field::extra_length);
    // Compared as bytes: a name's bytes above 0x7f are negative as char.
    if (name_length != entry.name.size() ||
        std::memcmp(entry.name.data(), p + local_header_size, name_length) != 0)
        entry_damaged(shown, entry, "has another name in its local header");
    if (le16(p + field::method) != entry.method)
        entry_damaged(shown, entry, "has another method in its local header");
    entry.data_offset = entry.local_offset + local_header_size + name_length + extra_length;
    if (entry.data_offset > index_offset ||
        index_offset - entry.data_offset < entry.compressed_size)
        entry_damaged(shown, entry, "runs into the index");
}

// The header's CRC and sizes against the index record's, read again through
// `window` where its zip64 field lies beyond what was read.
void check_header_sizes(const EntryInfo& entry, const HeaderReads& reads, HeaderWindow& window,
                        std::size_t got, const std::string& shown) {
    std::vector<std::uint8_t>& header = window.header;
    const std::uint8_t* p = header.data();
    if (le32(p + field::crc) != entry.crc)
        entry_damaged(shown, entry, "has another CRC in its local header");
    std::uint64_t compressed = le32(p + field::compressed_size);
    std::uint64_t size = le32(p + field::size);
    if (compressed == zip::classic_size_limit || size == zip::classic_size_limit) {
        const std::size_t name_length = le16(p + field::name_length);
        const std::size_t extra_length = le16(p + field::extra_length);
        if (got < local_header_size + name_length + extra_length) {
            header.resize(local_header_size + name_length + extra_length);
            if (reads.read(window, header.data(), header.size(), entry.local_offset) !=
                header.size())
                entry_damaged(shown, entry, "has no local header");
            p = header.data();
        }
        const auto field = zip::find_extra(
            std::span(p + local_header_size + name_length, extra_length), zip::zip64_extra_id);
        // The local field holds both sizes, the full one first.
        if (!field || field->size() < 16)
            entry_damaged(shown, entry, "lacks the zip64 sizes its local header calls for");
        size = le64(field->data());
        compressed = le64(field->data() + 8);
    }
    if (compressed != entry.compressed_size || size != entry.size)
        entry_damaged(shown, entry, "has other sizes in its local header");
}

void check_local_header(EntryInfo& entry, const HeaderReads& reads, HeaderWindow& window,
                        std::uint64_t index_offset, const std::string& shown) {
    if (entry.local_offset > index_offset ||
        index_offset - entry.local_offset < local_header_size + entry.name.size())
        entry_damaged(shown, entry, "lies past the start of the index");
    // Room for the name and for a zip64 field behind a short extra field.
    std::vector<std::uint8_t>& header = window.header;
    header.resize(local_header_size + entry.name.size() + 256);
    const std::size_t got = reads.read(window, header.data(), header.size(), entry.local_offset);
    check_header_place(entry, header.data(), got, index_offset, shown);
    // A data descriptor after the data holds what the local header leaves
    // for later.
    if (entry.flag & zip::flag_data_descriptor) {
        if (index_offset - entry.data_offset - entry.compressed_size < zip::shortest_descriptor)
            entry_damaged(shown, entry, "runs into the index");
        return;
    }
    check_header_sizes(entry, reads, window, got, shown);
}

// As many parts as the reads call for, or as the headers do where one read
// takes in many of them: a thread beyond that costs more in starting and in
// sharing the machine than it saves. The threads wait on the disk, not on
// a processor, so the machine's count bounds them, not the process's share.
std::size_t parts_for(const HeaderReads& reads, std::size_t headers) {
    // A part of fewer reads costs more in starting its thread than its reads
    // cost; of headers close together, one read takes in many, and a part of
    // fewer costs more in starting than its checks.
    constexpr std::size_t reads_per_part = 256;
    constexpr std::size_t close_headers_per_part = 16384;
    constexpr std::size_t most_parts = 16;
    const std::size_t want =
        std::max(reads.reads() / reads_per_part, headers / close_headers_per_part);
    return std::clamp<std::size_t>(std::min<std::size_t>(std::thread::hardware_concurrency(), want),
                                   1, most_parts);
}

} // namespace

// The headers are read in parts of the index, each on a thread of its own:
// they lie scattered over the archive, a read apiece, and the reads wait on
// the file, not on one another. Each part stops at its first fault, so the
// earliest part's is the first fault in the index.
void check_local_headers(const File& file, std::uint64_t length, std::uint64_t index_offset,
                         const std::string& shown, const std::vector<bool>& placed,
                         std::vector<EntryInfo>& entries) {
    // Only the headers not checked before are read, and only they get
    // threads: a night read back reads its own entries' alone.
    std::vector<std::size_t> to_read;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (i >= placed.size() || !placed[i])
            to_read.push_back(i);
    const HeaderReads reads(file, length, shown, entries, to_read);
    // Without the last night's record each header is read here: asked for
    // together, a cold archive's headers do not wait on the disk one by one.
    reads.ask_ahead();
    const std::size_t parts = parts_for(reads, to_read.size());
    const std::size_t part_length = (to_read.size() + parts - 1) / parts;
    auto check_part = [&](std::size_t part) {
        HeaderWindow window;
        const std::size_t from = part * part_length;
        const std::size_t to = std::min(to_read.size(), from + part_length);
        // A part reads no further than its own headers, so that the parts
        // together read each byte about once.
        for (std::size_t k = from; k < to; ++k)
            window.limit =
                std::max(window.limit, entries[to_read[k]].local_offset + HeaderReads::header_room);
        for (std::size_t k = from; k < to; ++k)
            check_local_header(entries[to_read[k]], reads, window, index_offset, shown);
    };
    for (const std::exception_ptr& fault : run_in_parts(parts, check_part))
        if (fault)
            std::rethrow_exception(fault);
    check_entry_places(entries, shown);
}

void check_entry_places(const std::vector<EntryInfo>& entries, const std::string& shown) {
    std::vector<const EntryInfo*> in_order;
    in_order.reserve(entries.size());
    for (const EntryInfo& entry : entries)
        in_order.push_back(&entry);
    auto by_offset = [](const EntryInfo* a, const EntryInfo* b) {
        return a->local_offset < b->local_offset;
    };
    // Sorted already when no two entries begin at one offset: the order is
    // then the only one.
    auto not_after = [](const EntryInfo* a, const EntryInfo* b) {
        return a->local_offset >= b->local_offset;
    };
    if (std::adjacent_find(in_order.begin(), in_order.end(), not_after) != in_order.end())
        std::sort(in_order.begin(), in_order.end(), by_offset);
    for (std::size_t i = 1; i < in_order.size(); ++i) {
        const EntryInfo& before = *in_order[i - 1];
        const std::uint64_t end_of_before =
            before.data_offset + before.compressed_size +
            ((before.flag & zip::flag_data_descriptor) ? zip::shortest_descriptor : 0);
        if (end_of_before > in_order[i]->local_offset)
            entry_damaged(shown, *in_order[i], "overlaps entry " + printable_name(before.name));
    }
}

} // namespace vek
