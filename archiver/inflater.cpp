/*
 * Turns an entry's stored bytes, deflated or plain, back into content and holds them to the sizes
 * and CRC of its index record. Inflater works in steps: begin() sets the entry, give() lends
 * stored bytes when needs_input() asks for them, and inflate() fills the caller's buffer until it
 * is full, input runs out or the entry ends; read() runs those steps around a callback.
 * WholeInflater takes a deflated entry from memory in one call. Damage found by Inflater stays
 * until the next begin().
 */
#include "inflater.h"

#include "compression.h"
#include "inflate_stream.h"
#include "zip_format.h"

#include <libdeflate.h>

#include <algorithm>

namespace vek {
namespace {

// zlib counts in 32 bits: no more than this goes in or out in one call.
constexpr std::uint64_t longest_step = std::uint64_t{1} << 30;
// How many stored bytes read() reads at a time, fewer of a smaller entry.
constexpr std::uint64_t input_piece = std::uint64_t{256} << 10;

} // namespace

const char* unreadable_because(const EntryInfo& entry) {
    if (entry.method != zip::method_stored && entry.method != zip::method_deflated)
        return " uses a method this program cannot read";
    if (entry.flag & zip::flag_encrypted)
        return " is encrypted";
    return nullptr;
}

Inflater::Inflater() = default;
Inflater::~Inflater() = default;

void Inflater::begin(const EntryInfo& entry) {
    deflated_ = entry.method == zip::method_deflated;
    stored_size_ = entry.compressed_size;
    size_ = entry.size;
    crc_wanted_ = entry.crc;
    pending_ = {};
    given_ = 0;
    produced_ = 0;
    crc_ = 0;
    ended_ = false;
    damaged_ = false;
    if (!deflated_)
        return;
    if (stream_)
        stream_->reset();
    else
        stream_ = std::make_unique<InflateStream>();
    // inflateReset leaves the input fields alone, so bytes left from an entry given up midway
    // would be taken for this one's.
    stream_->get().avail_in = 0;
}

bool Inflater::needs_input() const {
    const std::uint64_t unused = pending_.size() + (deflated_ ? stream_->get().avail_in : 0);
    // Once all stored bytes are given this stays false, so inflate() runs on until it finds the
    // end or the lack of one.
    return !ended_ && !damaged_ && unused == 0 && given_ < stored_size_;
}

void Inflater::give(std::span<const std::uint8_t> stored) {
    if (stored.size() > stored_size_ - given_) {
        damaged_ = true; // more than the entry stores
        return;
    }
    given_ += stored.size();
    // Borrowed, not copied: the bytes must stay in place until they are used up.
    pending_ = stored;
}

std::optional<std::size_t> Inflater::inflate(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    // With all input given, 10 bytes of content and an `out` of 4 come as 4, 4 and 2; the last
    // call goes on into the probe, so size and CRC are checked before it returns.
    while (!ended_ && !damaged_ && !needs_input()) {
        const std::uint64_t left = size_ - produced_;
        if (left > 0 && done == out.size())
            break;
        // At its size the content must end: room for one byte more shows
        // whether it does.
        std::uint8_t probe;
        const std::span<std::uint8_t> room =
            left > 0 ? out.subspan(done, static_cast<std::size_t>(std::min<std::uint64_t>(
                                             {out.size() - done, left, longest_step})))
                     : std::span(&probe, 1);
        const std::size_t got = deflated_ ? inflate_into(room) : pass_into(room);
        // A byte that lands in the probe is not counted, as came() has marked it as damage.
        if (left > 0)
            done += got;
    }
    if (damaged_)
        return std::nullopt;
    return done;
}

std::optional<std::size_t>
Inflater::read(std::span<std::uint8_t> out,
               const std::function<void(std::span<std::uint8_t>)>& read_stored) {
    std::size_t done = 0;
    for (;;) {
        const std::optional<std::size_t> got = inflate(out.subspan(done));
        if (!got)
            return std::nullopt;
        done += *got;
        if (!needs_input())
            return done;
        // needs_input() was true, so nothing points into input_ any more and it may be resized. An
        // entry of 600 KiB stored is read as 256, 256 and 88 KiB.
        input_.resize(static_cast<std::size_t>(std::min(input_piece, stored_size_ - given_)));
        read_stored(input_);
        give(input_);
    }
}

std::size_t Inflater::inflate_into(std::span<std::uint8_t> room) {
    z_stream& stream = stream_->get();
    if (stream.avail_in == 0 && !pending_.empty()) {
        const std::size_t part =
            static_cast<std::size_t>(std::min<std::uint64_t>(pending_.size(), longest_step));
        // The field is not const in zlib's struct, but inflating only reads through it.
        stream.next_in = const_cast<Bytef*>(pending_.data());
        stream.avail_in = static_cast<uInt>(part);
        pending_ = pending_.subspan(part);
    }
    stream.next_out = room.data();
    stream.avail_out = static_cast<uInt>(room.size());
    const int status = ::inflate(&stream, Z_NO_FLUSH);
    const std::size_t got = room.size() - stream.avail_out;
    came(room.first(got));
    if (status == Z_STREAM_END)
        end(stream.avail_in + pending_.size());
    else if (status != Z_OK)
        damaged_ = true; // no deflate data, or (Z_BUF_ERROR) all of it came short of its end
    return got;
}

std::size_t Inflater::pass_into(std::span<std::uint8_t> room) {
    // Plain content has no end mark. inflate() comes here only when no input is needed, so nothing
    // pending means that every stored byte was given.
    if (pending_.empty()) {
        end(0); // all its stored bytes came
        return 0;
    }
    const std::size_t got = std::min(room.size(), pending_.size());
    std::copy_n(pending_.data(), got, room.data());
    pending_ = pending_.subspan(got);
    came(room.first(got));
    return got;
}

void Inflater::came(std::span<const std::uint8_t> content) {
    // produced_ never passes size_, so the subtraction cannot wrap.
    if (content.size() > size_ - produced_) {
        damaged_ = true; // more than its size
        return;
    }
    crc_ = crc32_of(content, crc_);
    produced_ += content.size();
}

void Inflater::end(std::size_t unused) {
    ended_ = true;
    // Its stored bytes end with its stream, and all of them came.
    if (unused != 0 || given_ != stored_size_ || produced_ != size_ || crc_ != crc_wanted_)
        damaged_ = true;
}

WholeInflater::WholeInflater() : decompressor_(libdeflate_alloc_decompressor()) {
    if (!decompressor_)
        throw std::bad_alloc();
}

WholeInflater::~WholeInflater() {
    libdeflate_free_decompressor(decompressor_);
}

bool WholeInflater::inflate(const EntryInfo& entry, std::span<const std::uint8_t> stored) {
    // At least one byte, so that an empty entry has a buffer to point to as well.
    content_.resize(static_cast<std::size_t>(std::max<std::uint64_t>(entry.size, 1)));
    std::size_t used = 0;
    std::size_t made = 0;
    const libdeflate_result result = libdeflate_deflate_decompress_ex(
        decompressor_, stored.data(), stored.size(), content_.data(),
        static_cast<std::size_t>(entry.size), &used, &made);
    // libdeflate succeeds even when input is left behind the stream or the content is shorter than
    // its room, so both counts are compared; longer content fails for want of room.
    return result == LIBDEFLATE_SUCCESS && used == stored.size() && made == entry.size &&
           crc32_of(std::span(content_.data(), made)) == entry.crc;
}

} // namespace vek
