/*
 * Reads one ZIP entry out of a SavedTail, either as its stored bytes or as decompressed content.
 * The constructor checks the local header against the index entry and finds where the data begins;
 * read() then draws on read_stored() for its input. Both advance the same position, so an object
 * serves one pass, made in one of the two ways. The tail and the index entry are held by reference
 * and must outlive it.
 */
#include "saved_entry.h"

#include "archiver_error.h"
#include "compression.h"
#include "zip_format.h"

#include <zlib.h>

#include <algorithm>
#include <new>

namespace vek {

struct SavedEntry::Inflater {
    z_stream stream{};
    Inflater() {
        // Negative window bits select raw deflate, without zlib's header and checksum, which is
        // how ZIP stores it.
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
            throw std::bad_alloc();
    }
    ~Inflater() { inflateEnd(&stream); }
};

SavedEntry::SavedEntry(const SavedTail& tail, const EntryInfo& info, std::uint64_t local_offset,
                       const std::string& shown)
    : tail_(tail), info_(info), shown_(shown) {
    if (local_offset < tail.start() || tail.end() - local_offset < zip::local_header_size)
        fail_damaged();
    std::uint8_t header[zip::local_header_size];
    tail.read(local_offset, header);
    if (zip::le32(header) != zip::local_header_signature)
        fail_damaged();
    // The local header's own lengths count here: its extra field may differ from the index's, and
    // the data begins right behind it.
    const std::size_t name_length = zip::le16(header + 26);
    const std::size_t extra_length = zip::le16(header + 28);
    const std::uint64_t after = local_offset + zip::local_header_size;
    if (tail.end() - after < name_length + extra_length)
        fail_damaged();
    std::vector<std::uint8_t> name(name_length);
    tail.read(after, name);
    if (name_length < info.name.size() ||
        !std::equal(info.name.begin(), info.name.end(), name.begin()))
        fail_damaged();
    local_extra_.resize(extra_length);
    tail.read(after + name_length, local_extra_);
    data_ = after + name_length + extra_length;
    if (tail.end() - data_ < info.compressed_size)
        fail_damaged();
}

// Defined here because unique_ptr needs the complete Inflater to delete it.
SavedEntry::~SavedEntry() = default;

void SavedEntry::fail_damaged() const {
    throw ArchiverError("entry " + info_.name + " of " + shown_ + " is damaged");
}

void SavedEntry::read_stored(std::span<std::uint8_t> buffer) {
    if (buffer.size() > info_.compressed_size - stored_)
        fail_damaged();
    tail_.read(data_ + stored_, buffer);
    stored_ += buffer.size();
}

std::size_t SavedEntry::read(std::span<std::uint8_t> buffer) {
    if (info_.method != 0 && info_.method != Z_DEFLATED)
        throw ArchiverError("entry " + info_.name + " of " + shown_ +
                            " uses a method this program cannot read");
    if (info_.flag & zip::flag_encrypted)
        throw ArchiverError("entry " + info_.name + " of " + shown_ + " is encrypted");
    std::size_t done = 0;
    if (info_.method == 0) {
        std::size_t part = static_cast<std::size_t>(
            std::min<std::uint64_t>(buffer.size(), info_.compressed_size - stored_));
        read_stored(buffer.subspan(0, part));
        done = part;
        ended_ = stored_ == info_.compressed_size;
    } else {
        if (!inflater_)
            inflater_ = std::make_unique<Inflater>();
        z_stream& stream = inflater_->stream;
        while (done < buffer.size() && !ended_) {
            // Refilled only when zlib has used up everything: next_in points into input_, which
            // resize() may move.
            if (stream.avail_in == 0) {
                std::size_t part = static_cast<std::size_t>(
                    std::min<std::uint64_t>(64 << 10, info_.compressed_size - stored_));
                if (part == 0)
                    fail_damaged(); // the stored bytes end before the deflate stream
                input_.resize(part);
                read_stored(input_);
                stream.next_in = input_.data();
                stream.avail_in = static_cast<uInt>(part);
            }
            stream.next_out = buffer.data() + done;
            stream.avail_out = static_cast<uInt>(buffer.size() - done);
            int status = inflate(&stream, Z_NO_FLUSH);
            done = buffer.size() - stream.avail_out;
            // Each call has both input and room for output, so any status but these two means
            // broken data.
            if (status == Z_STREAM_END)
                ended_ = true;
            else if (status != Z_OK)
                fail_damaged();
        }
    }
    crc_ = crc32_of(buffer.subspan(0, done), crc_);
    produced_ += done;
    if (produced_ > info_.size)
        fail_damaged();
    // The final check runs only on the call that returns 0, so callers must read until then. A
    // stored entry of 10 bytes read with a buffer of 8 gives 8, 2, then 0. An empty buffer before
    // the end counts as damage.
    if (done == 0 && (!ended_ || produced_ != info_.size || crc_ != info_.crc))
        fail_damaged();
    return done;
}

} // namespace vek
