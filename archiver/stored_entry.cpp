#include "stored_entry.h"

#include "archiver_error.h"
#include "compression.h"
#include "dos_error.h"
#include "zip_format.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <new>

namespace vek {

ArchiveBytes::ArchiveBytes(const Directory& directory, const std::string& name,
                           const std::string& shown)
    : shown_(shown) {
    try {
        file_ = directory.open_for_reading(name);
        length_ = static_cast<std::uint64_t>(file_.length());
    } catch (const DosError& error) {
        throw ArchiverError("cannot open " + shown + ": " + error.what());
    }
}

void ArchiveBytes::read_file(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    bool whole;
    try {
        whole =
            file_.read_exactly_at(buffer.data(), buffer.size(), static_cast<std::int64_t>(offset));
    } catch (const DosError& error) {
        throw ArchiverError("cannot read " + shown_ + ": " + error.what());
    }
    if (!whole)
        throw ArchiverError(shown_ + " became shorter while it was read");
}

void ArchiveBytes::read(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    constexpr std::size_t window_size = std::size_t{1} << 20;
    if (offset > length_ || buffer.size() > length_ - offset)
        throw ArchiverError(shown_ + " became shorter while it was read");
    if (offset >= window_start_ && offset + buffer.size() <= window_start_ + window_.size()) {
        std::copy_n(window_.data() + (offset - window_start_), buffer.size(), buffer.data());
        return;
    }
    if (buffer.size() >= window_size) {
        read_file(offset, buffer);
        return;
    }
    window_.resize(
        static_cast<std::size_t>(std::min<std::uint64_t>(window_size, length_ - offset)));
    window_start_ = offset;
    read_file(offset, window_);
    std::copy_n(window_.data(), buffer.size(), buffer.data());
}

struct StoredCheck::Inflater {
    z_stream stream{};
    Inflater() {
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
            throw std::bad_alloc();
    }
    ~Inflater() { inflateEnd(&stream); }
};

struct StoredCheck::WholeInflater {
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    std::vector<std::uint8_t> content;
    WholeInflater() {
        if (!decompressor)
            throw std::bad_alloc();
    }
    ~WholeInflater() { libdeflate_free_decompressor(decompressor); }
};

namespace {

// The largest content inflated in one call; a larger one streams through
// the scratch buffer.
constexpr std::uint64_t whole_check_limit = std::uint64_t{1} << 20;

} // namespace

StoredCheck::StoredCheck()
    : inflater_(std::make_unique<Inflater>()), whole_(std::make_unique<WholeInflater>()),
      scratch_(64 << 10) {}

StoredCheck::~StoredCheck() = default;

void StoredCheck::begin(const EntryInfo& entry, const std::string& shown) {
    if (entry.method != 0 && entry.method != Z_DEFLATED)
        throw ArchiverError("entry " + entry.name + " of " + shown +
                            " uses a method this program cannot read");
    if (entry.flag & zip::flag_encrypted)
        throw ArchiverError("entry " + entry.name + " of " + shown + " is encrypted");
    entry_ = &entry;
    produced_ = 0;
    crc_ = 0;
    ended_ = entry.method == 0;
    fed_ = false;
}

bool StoredCheck::feed(std::span<const std::uint8_t> stored) {
    if (entry_->method == 0) {
        crc_ = crc32_of(stored, crc_);
        produced_ += stored.size();
        return true;
    }
    const bool first = !fed_;
    fed_ = true;
    if (first && stored.size() == entry_->compressed_size && entry_->size <= whole_check_limit)
        return check_whole(stored);
    z_stream& stream = inflater_->stream;
    if (first)
        inflateReset(&stream);
    stream.next_in = const_cast<Bytef*>(stored.data());
    stream.avail_in = static_cast<uInt>(stored.size());
    while (stream.avail_in > 0) {
        if (ended_)
            return false; // bytes after the stream's end
        stream.next_out = scratch_.data();
        stream.avail_out = static_cast<uInt>(scratch_.size());
        int status = inflate(&stream, Z_NO_FLUSH);
        std::size_t got = scratch_.size() - stream.avail_out;
        crc_ = crc32_of(std::span(scratch_.data(), got), crc_);
        produced_ += got;
        if (status == Z_STREAM_END)
            ended_ = true;
        else if (status != Z_OK)
            return false;
    }
    return true;
}

// The whole stream in one call: it must end at the last stored byte with
// the entry's size of content, no more and no less.
bool StoredCheck::check_whole(std::span<const std::uint8_t> stored) {
    std::vector<std::uint8_t>& content = whole_->content;
    content.resize(static_cast<std::size_t>(std::max<std::uint64_t>(entry_->size, 1)));
    std::size_t used = 0;
    std::size_t made = 0;
    const libdeflate_result result = libdeflate_deflate_decompress_ex(
        whole_->decompressor, stored.data(), stored.size(), content.data(),
        static_cast<std::size_t>(entry_->size), &used, &made);
    if (result != LIBDEFLATE_SUCCESS || used != stored.size() || made != entry_->size)
        return false;
    crc_ = crc32_of(std::span(content.data(), made));
    produced_ = made;
    ended_ = true;
    return true;
}

bool StoredCheck::finish() {
    return ended_ && produced_ == entry_->size && crc_ == entry_->crc;
}

struct StoredEntry::Inflater {
    z_stream stream{};
    Inflater() {
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
            throw std::bad_alloc();
    }
    ~Inflater() { inflateEnd(&stream); }
};

StoredEntry::StoredEntry(const ByteSource& source, const EntryInfo& info,
                         std::uint64_t local_offset, const std::string& shown)
    : source_(source), info_(info), shown_(shown) {
    if (local_offset < source.start() || local_offset > source.end() ||
        source.end() - local_offset < zip::local_header_size)
        fail_damaged();
    std::uint8_t header[zip::local_header_size];
    source.read(local_offset, header);
    if (zip::le32(header) != zip::local_header_signature)
        fail_damaged();
    const std::size_t name_length = zip::le16(header + 26);
    const std::size_t extra_length = zip::le16(header + 28);
    const std::uint64_t after = local_offset + zip::local_header_size;
    if (source.end() - after < name_length + extra_length)
        fail_damaged();
    // The name as the index has it (up to a NUL, where the reader cuts it).
    if (name_length < info.name.size())
        fail_damaged();
    std::uint8_t name[256];
    for (std::size_t at = 0; at < info.name.size();) {
        std::size_t part = std::min(sizeof name, info.name.size() - at);
        source.read(after + at, std::span(name, part));
        if (!std::equal(name, name + part, info.name.begin() + static_cast<long>(at)))
            fail_damaged();
        at += part;
    }
    local_extra_.resize(extra_length);
    source.read(after + name_length, local_extra_);
    data_ = after + name_length + extra_length;
    if (source.end() - data_ < info.compressed_size)
        fail_damaged();
}

StoredEntry::~StoredEntry() = default;

void StoredEntry::fail_damaged() const {
    throw ArchiverError("entry " + info_.name + " of " + shown_ + " is damaged");
}

void StoredEntry::read_stored(std::span<std::uint8_t> buffer) {
    if (buffer.size() > info_.compressed_size - stored_)
        fail_damaged();
    source_.read(data_ + stored_, buffer);
    stored_ += buffer.size();
}

std::size_t StoredEntry::read(std::span<std::uint8_t> buffer) {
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
    if (done == 0 && (!ended_ || produced_ != info_.size || crc_ != info_.crc))
        fail_damaged();
    return done;
}

} // namespace vek
