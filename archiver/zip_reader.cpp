#include "zip_reader.h"

#include "archiver_error.h"
#include "dos_error.h"
#include "dos_name.h"
#include "index_check.h"
#include "zip_format.h"

#include <zlib.h>

#include <algorithm>

namespace vek {

struct ZipReader::Reading {
    std::size_t index = 0;
    bool inflating = false; // deflated and read inflated
    z_stream stream{};
    std::vector<std::uint8_t> input;
    std::uint64_t next = 0;     // the next stored byte to read
    std::uint64_t left = 0;     // stored bytes not yet read
    std::uint64_t produced = 0; // bytes handed out
    std::uint32_t crc = 0;      // of the bytes handed out
    bool stream_ended = false;

    ~Reading() {
        if (inflating)
            inflateEnd(&stream);
    }
};

ZipReader::ZipReader(const Directory& directory, const std::string& name, const std::string& shown,
                     std::span<const EntryInfo> unchanged, std::vector<EntryInfo> room)
    : shown_(shown) {
    std::uint64_t length = 0;
    try {
        file_ = directory.open_for_reading(name);
        length = static_cast<std::uint64_t>(file_.length());
    } catch (const DosError& error) {
        throw ArchiverError("cannot open " + shown + ": " + error.what());
    }
    CheckedIndex index = read_checked_index(file_, length, shown, unchanged, std::move(room));
    entries_ = std::move(index.entries);
    comment_ = std::move(index.comment);
    index_offset_ = index.offset;
    index_size_ = index.size;
}

namespace {

Directory directory_of(const std::string& path, const std::string& shown) {
    try {
        return Directory::open(std::string(directory_part(path)));
    } catch (const DosError& error) {
        throw ArchiverError("cannot open " + shown + ": " + error.what());
    }
}

} // namespace

ZipReader::ZipReader(const std::string& path, const std::string& shown)
    : ZipReader(directory_of(path, shown), std::string(file_name_part(path)), shown) {}

ZipReader::~ZipReader() {
    open_.reset();
}

void ZipReader::fail_damaged(std::size_t index) const {
    throw ArchiverError("entry " + printable_name(entries_.at(index).name) + " of " + shown_ +
                        " is damaged");
}

void ZipReader::open_entry(std::size_t index) {
    open_.reset();
    const EntryInfo& entry = entries_.at(index);
    if (entry.method != 0 && entry.method != Z_DEFLATED)
        throw ArchiverError("entry " + printable_name(entry.name) + " of " + shown_ +
                            " uses a method this program cannot read");
    if (entry.flag & zip::flag_encrypted)
        throw ArchiverError("entry " + printable_name(entry.name) + " of " + shown_ +
                            " is encrypted");
    auto reading = std::make_unique<Reading>();
    reading->index = index;
    reading->next = entry.data_offset;
    reading->left = entry.compressed_size;
    if (entry.method == Z_DEFLATED) {
        if (inflateInit2(&reading->stream, -MAX_WBITS) != Z_OK)
            throw std::bad_alloc();
        reading->inflating = true;
        // No larger than the entry's data: a small entry costs no more.
        reading->input.resize(static_cast<std::size_t>(
            std::clamp<std::uint64_t>(entry.compressed_size, 1, std::uint64_t{256} << 10)));
    }
    open_ = std::move(reading);
}

namespace {

// Reads all of `size` bytes at `offset`; the index said they are there.
bool read_stored(const File& file, std::uint8_t* buffer, std::size_t size, std::uint64_t offset) {
    try {
        return file.read_exactly_at(buffer, size, static_cast<std::int64_t>(offset));
    } catch (const DosError&) {
        return false;
    }
}

} // namespace

std::size_t ZipReader::read(std::span<std::uint8_t> buffer) {
    if (!open_)
        return 0;
    Reading& r = *open_;
    const EntryInfo& entry = entries_[r.index];
    if (!r.inflating) {
        // A stored entry's content.
        std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), r.left));
        if (part > 0 && !read_stored(file_, buffer.data(), part, r.next))
            fail_damaged(r.index);
        r.next += part;
        r.left -= part;
        r.crc =
            static_cast<std::uint32_t>(crc32_z(r.crc, buffer.data(), static_cast<z_size_t>(part)));
        r.produced += part;
        if (r.produced > entry.size)
            fail_damaged(r.index);
        return part;
    }
    std::size_t done = 0;
    // Past the entry's size nothing may come out, but the stream must end.
    std::uint8_t probe[1];
    while (!r.stream_ended && (done < buffer.size() || r.produced == entry.size)) {
        if (r.stream.avail_in == 0 && r.left > 0) {
            std::size_t part =
                static_cast<std::size_t>(std::min<std::uint64_t>(r.input.size(), r.left));
            if (!read_stored(file_, r.input.data(), part, r.next))
                fail_damaged(r.index);
            r.next += part;
            r.left -= part;
            r.stream.next_in = r.input.data();
            r.stream.avail_in = static_cast<uInt>(part);
        }
        const bool probing = r.produced == entry.size;
        std::uint8_t* out = probing ? probe : buffer.data() + done;
        std::size_t room = probing ? sizeof probe : buffer.size() - done;
        room = static_cast<std::size_t>(std::min<std::uint64_t>(
            {room, std::uint64_t{1} << 30, probing ? room : entry.size - r.produced}));
        r.stream.next_out = out;
        r.stream.avail_out = static_cast<uInt>(room);
        int status = inflate(&r.stream, Z_NO_FLUSH);
        std::size_t got = room - r.stream.avail_out;
        if (status != Z_OK && status != Z_STREAM_END && !(status == Z_BUF_ERROR && got > 0))
            fail_damaged(r.index);
        if (probing && got > 0)
            fail_damaged(r.index);
        if (got == 0 && status != Z_STREAM_END && r.stream.avail_in == 0 && r.left == 0)
            fail_damaged(r.index); // the stored data ends before the stream
        r.crc = static_cast<std::uint32_t>(crc32_z(r.crc, out, static_cast<z_size_t>(got)));
        r.produced += got;
        done += got;
        if (status == Z_STREAM_END)
            r.stream_ended = true;
    }
    return done;
}

void ZipReader::close_entry() {
    if (!open_)
        return;
    std::unique_ptr<Reading> reading = std::move(open_);
    // Only a content read to its end is held to its CRC and size.
    const EntryInfo& entry = entries_[reading->index];
    const bool at_end = reading->inflating ? reading->stream_ended : reading->left == 0;
    if (at_end && (reading->produced != entry.size || reading->crc != entry.crc))
        fail_damaged(reading->index);
}

} // namespace vek
