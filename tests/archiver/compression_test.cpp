// Pieces deflated apart must join into one deflate stream that any inflater
// reads back whole.
#include "compression.h"

#include <gtest/gtest.h>
#include <random>
#include <zlib.h>

using namespace vek;

namespace {

std::vector<std::uint8_t> inflate_all(const std::vector<std::uint8_t>& deflated, std::size_t size) {
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, -MAX_WBITS), Z_OK);
    std::vector<std::uint8_t> out(size + 16);
    stream.next_in = const_cast<Bytef*>(deflated.data());
    stream.avail_in = static_cast<uInt>(deflated.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    int status = inflate(&stream, Z_FINISH);
    EXPECT_EQ(status, Z_STREAM_END);
    EXPECT_EQ(stream.avail_in, 0u) << "nothing may follow the stream's end";
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return out;
}

// Text like a log, or bytes that do not compress at all.
std::vector<std::uint8_t> content(std::size_t size, bool random_bytes, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> data(size);
    const char* letters = "+ 25 Mar 02:11:07 CONNECT 28800\r\n";
    for (std::uint8_t& byte : data)
        byte = random_bytes ? static_cast<std::uint8_t>(random()) : letters[random() % 34];
    return data;
}

} // namespace

TEST(Compression, PiecesJoinIntoOneStream) {
    struct Case {
        std::size_t size;
        std::size_t piece;
        bool random_bytes;
        int level;
    } cases[] = {
        {0, 1000, false, 12},          {1, 1000, false, 12},      {5000, 1000, false, 6},
        {5000, 1000, true, 6},         {4096, 1024, false, 12},   {300000, 70000, true, 12},
        {3 << 20, 1 << 20, false, 12}, {100000, 99999, false, 1},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> data =
            content(c.size, c.random_bytes, static_cast<unsigned>(c.size));
        std::vector<std::uint8_t> joined;
        std::uint32_t crc = 0;
        std::size_t offset = 0;
        do {
            std::size_t length = std::min(c.piece, data.size() - offset);
            bool last = offset + length == data.size();
            DeflatedPiece piece =
                deflate_piece(std::span(data.data() + offset, length), c.level, last);
            EXPECT_EQ(piece.size, length);
            crc = crc32_join(crc, piece.crc, piece.size);
            joined.insert(joined.end(), piece.data.begin(), piece.data.end());
            offset += length;
        } while (offset < data.size());
        EXPECT_EQ(inflate_all(joined, data.size()), data) << c.size << "/" << c.piece;
        EXPECT_EQ(crc, crc32(0, data.data(), static_cast<uInt>(data.size()))) << c.size;
        EXPECT_LE(joined.size(), deflated_size_bound(data.size(), c.piece)) << c.size;
    }
}

TEST(Compression, ANightsContentIsSharedAmongTheThreadsInPiecesOfBoundedLength) {
    struct Case {
        std::uint64_t total;
        unsigned workers;
        std::size_t piece;
    } cases[] = {
        {0, 8, smallest_deflate_piece_size},
        {1, 8, smallest_deflate_piece_size},
        {800 << 10, 8, 100 << 10}, // four 200 KiB logs
        {300 << 10, 3, 100 << 10},
        {(800 << 10) + 1, 8, (100 << 10) + 1}, // rounded up: no ninth piece
        {40 << 20, 8, 5 << 20},                // four 10 MiB logs: one piece per thread
        {whole_night_limit, 1, longest_night_piece_size},
        {whole_night_limit + 1, 8, deflate_piece_size}, // beyond: pieces of bounded length
        {std::uint64_t{1} << 30, 1, deflate_piece_size},
        {500 << 10, 0, 500 << 10}, // no threads reported: one
    };
    for (const Case& c : cases) {
        std::size_t piece = deflate_piece_length(c.total, c.workers);
        EXPECT_EQ(piece, c.piece) << c.total << " over " << c.workers;
        // Until pieces reach their largest length, a night makes no more pieces than threads.
        if (piece < deflate_piece_size ||
            (c.total <= whole_night_limit && piece < longest_night_piece_size)) {
            EXPECT_LE((c.total + piece - 1) / piece, std::max(c.workers, 1u)) << c.total;
        }
    }
}
