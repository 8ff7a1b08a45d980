#include "compression.h"

#include "inflate_stream.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>

namespace vek {
namespace {

struct CompressorDeleter {
    void operator()(libdeflate_compressor* compressor) const {
        libdeflate_free_compressor(compressor);
    }
};

// Where the final block of a whole deflate stream in memory begins and ends.
FinalBlock final_block_of(const std::vector<std::uint8_t>& deflated) {
    std::size_t at = 0;
    std::optional<FinalBlock> block =
        find_final_block(deflated.size(), [&](std::span<std::uint8_t> buffer) {
            std::copy_n(deflated.data() + at, buffer.size(), buffer.data());
            at += buffer.size();
        });
    if (!block)
        throw std::runtime_error("Compression failed");
    return *block;
}

// Turns a whole deflate stream into one that the next can follow: the final
// block loses its "last" mark, and an empty stored block after it brings the
// stream to a byte boundary.
void make_continuable(std::vector<std::uint8_t>& deflated) {
    FinalBlock block = final_block_of(deflated);
    deflated[block.start_bit / 8] &= static_cast<std::uint8_t>(~(1u << (block.start_bit % 8)));
    deflated.resize((block.end_bit + 7) / 8);
    unsigned used = static_cast<unsigned>(block.end_bit % 8);
    if (used != 0)
        deflated.back() &= static_cast<std::uint8_t>((1u << used) - 1);
    // The stored block's three header bits, all zero, then padding to a byte.
    unsigned free_bits = used == 0 ? 0 : 8 - used;
    if (free_bits < 3)
        deflated.push_back(0);
    for (std::uint8_t byte : {0x00, 0x00, 0xff, 0xff})
        deflated.push_back(byte);
}

} // namespace

std::optional<FinalBlock>
find_final_block(std::uint64_t length, const std::function<void(std::span<std::uint8_t>)>& read) {
    // zlib's inflate stops at every block boundary when asked to, and tells
    // how many bits of its last byte it left.
    InflateStream inflater;
    z_stream& stream = inflater.get();
    std::vector<std::uint8_t> input(
        static_cast<std::size_t>(std::min<std::uint64_t>(length, 256 << 10)));
    std::vector<std::uint8_t> scratch(64 << 10);
    std::uint64_t fed = 0;
    FinalBlock block;
    bool found_end = false;
    for (;;) {
        if (stream.avail_in == 0 && fed < length) {
            std::size_t part =
                static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), length - fed));
            read(std::span(input.data(), part));
            stream.next_in = input.data();
            stream.avail_in = static_cast<uInt>(part);
            fed += part;
        }
        stream.next_out = scratch.data();
        stream.avail_out = static_cast<uInt>(scratch.size());
        int status = inflate(&stream, Z_BLOCK);
        const std::size_t out = scratch.size() - stream.avail_out;
        block.content_size += out;
        block.content_crc = crc32_of(std::span(scratch.data(), out), block.content_crc);
        // The bits taken so far: all that was fed but what is left, less the
        // unused bits of the last byte taken.
        const std::uint64_t bit = (fed - stream.avail_in) * 8 - (stream.data_type & 7);
        if (status == Z_STREAM_END) {
            if (!found_end || stream.avail_in != 0 || fed != length)
                return std::nullopt; // bytes after the stream, or a stream without blocks
            return block;
        }
        if (status != Z_OK && !(status == Z_BUF_ERROR && stream.avail_in == 0 && fed < length))
            return std::nullopt;
        if (stream.data_type & 128) {
            if (stream.data_type & 64) {
                block.end_bit = bit;
                found_end = true;
            } else {
                block.start_bit = bit;
            }
        }
    }
}

std::uint64_t write_continuable(const FinalBlock& block,
                                const std::function<void(std::span<std::uint8_t>)>& read,
                                const std::function<void(std::span<const std::uint8_t>)>& write) {
    const std::uint64_t length = (block.end_bit + 7) / 8;
    const unsigned used = static_cast<unsigned>(block.end_bit % 8);
    std::vector<std::uint8_t> buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 20)));
    for (std::uint64_t at = 0; at < length;) {
        std::size_t part =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - at));
        read(std::span(buffer.data(), part));
        if (block.start_bit / 8 >= at && block.start_bit / 8 < at + part)
            buffer[static_cast<std::size_t>(block.start_bit / 8 - at)] &=
                static_cast<std::uint8_t>(~(1u << (block.start_bit % 8)));
        if (at + part == length && used != 0)
            buffer[part - 1] &= static_cast<std::uint8_t>((1u << used) - 1);
        write(std::span<const std::uint8_t>(buffer.data(), part));
        at += part;
    }
    // The stored block's three header bits, all zero, then padding to a byte.
    std::vector<std::uint8_t> joint;
    const unsigned free_bits = used == 0 ? 0 : 8 - used;
    if (free_bits < 3)
        joint.push_back(0);
    for (std::uint8_t byte : {0x00, 0x00, 0xff, 0xff})
        joint.push_back(byte);
    write(joint);
    return length + joint.size();
}

StrengthLevels levels_of(Strength strength) {
    return strength == Strength::maximum ? StrengthLevels{11, 9} : StrengthLevels{6, 6};
}

DeflatePlan deflate_plan(Strength strength, unsigned processors, std::uint64_t new_content) {
    // On logs each level costs about this much of zlib 9's time, one
    // thread each (bench/levels.cpp): 7 0.35, 8 0.6, 10 1.9, 11 2.5.
    processors = std::max(processors, 1u);
    DeflatePlan plan;
    plan.threads = std::min(processors, most_deflate_threads);
    if (new_content < small_night) {
        const std::uint64_t shares = (new_content + small_night_share - 1) / small_night_share;
        plan.threads = static_cast<unsigned>(std::clamp<std::uint64_t>(shares, 1, plan.threads));
        plan.levels = plan.threads >= 4 ? DeflateLevels{8, 8, 1} : DeflateLevels{7, 7, 1};
    } else if (processors == 1) {
        plan.levels = {8, 10, 4};
    } else if (processors == 2) {
        plan.levels = {8, 10, 2};
    } else if (processors == 3) {
        plan.levels = {10, 10, 1};
    } else {
        plan.levels = {11, 11, 1};
    }
    const int most = levels_of(strength).most;
    plan.levels.level = std::min(plan.levels.level, most);
    plan.levels.strong = std::min(plan.levels.strong, most);
    return plan;
}

std::uint32_t crc32_of(std::span<const std::uint8_t> data, std::uint32_t crc) {
    return libdeflate_crc32(crc, data.data(), data.size());
}

std::uint32_t crc32_join(std::uint32_t first, std::uint32_t second, std::uint64_t second_length) {
    return static_cast<std::uint32_t>(
        crc32_combine64(first, second, static_cast<z_off64_t>(second_length)));
}

std::size_t deflate_piece_length(std::uint64_t total, unsigned workers) {
    std::uint64_t threads = std::max(workers, 1u);
    std::uint64_t share = (total + threads - 1) / threads;
    // A night that fits in memory whole is cut no more than it has threads.
    const std::size_t longest =
        total <= whole_night_limit ? longest_night_piece_size : deflate_piece_size;
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(share, smallest_deflate_piece_size, longest));
}

std::uint64_t deflated_size_bound(std::uint64_t size, std::size_t piece) {
    std::uint64_t pieces = size / piece + 1;
    // Stored blocks at worst: five bytes of header for each 64 KiB of every
    // piece, plus the joint after each piece.
    return size + pieces * ((piece / 65535 + 1) * 5 + 16);
}

struct PieceDeflater::Kept {
    int level = 0;
    std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor;
};

PieceDeflater::PieceDeflater() = default;
PieceDeflater::~PieceDeflater() = default;

DeflatedPiece PieceDeflater::deflate(std::span<const std::uint8_t> content, int level, bool last) {
    auto kept = std::find_if(kept_.begin(), kept_.end(),
                             [level](const Kept& each) { return each.level == level; });
    if (kept == kept_.end()) {
        std::unique_ptr<libdeflate_compressor, CompressorDeleter> made(
            libdeflate_alloc_compressor(level));
        if (!made)
            throw std::bad_alloc();
        kept_.push_back(Kept{level, std::move(made)});
        kept = kept_.end() - 1;
    }
    libdeflate_compressor* compressor = kept->compressor.get();
    DeflatedPiece piece;
    // Left uninitialised, the room for the worst case costs memory only as
    // far as the deflate data reaches into it.
    const std::size_t room = libdeflate_deflate_compress_bound(compressor, content.size());
    std::unique_ptr<std::uint8_t[]> output(new std::uint8_t[room]);
    size_t length =
        libdeflate_deflate_compress(compressor, content.data(), content.size(), output.get(), room);
    if (length == 0)
        throw std::runtime_error("Compression failed");
    piece.data.assign(output.get(), output.get() + length);
    output.reset();
    if (!last)
        make_continuable(piece.data);
    piece.crc = crc32_of(content);
    piece.size = content.size();
    return piece;
}

DeflatedPiece deflate_piece(std::span<const std::uint8_t> content, int level, bool last) {
    return PieceDeflater().deflate(content, level, last);
}

} // namespace vek
