// Pieces deflated apart must join into one deflate stream that any inflater
// reads back whole.
#include "compression.h"
#include "deflate_queue.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <random>
#include <string>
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

// A content held in memory, read front to back.
class HeldContent : public ContentSource {
  public:
    explicit HeldContent(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t size() const override { return bytes_.size(); }
    void read_exactly(std::span<std::uint8_t> buffer) override {
        ASSERT_LE(read_ + buffer.size(), bytes_.size());
        std::copy_n(bytes_.begin() + static_cast<long>(read_), buffer.size(), buffer.begin());
        read_ += buffer.size();
    }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
    std::size_t read_ = 0;
};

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

// An entry already stored goes on with a night's new bytes: its deflate data
// as stored, made to continue, then the new bytes' own.
// How a night is deflated, for its size and the processors: a small night
// costs a few more processors little more than one (level 8 only where four
// threads or more share it, each thread a file's share of at least 256 KiB),
// a large one gets the strongest levels they afford, and the everyday
// strength never spends more than level 6.
TEST(Compression, ANightsLevelsAndThreadsFollowItsSizeAndTheProcessors) {
    constexpr std::uint64_t KiB = 1024, MiB = KiB << 10;
    struct Case {
        std::uint64_t night;
        unsigned processors;
        DeflateLevels ex;
        unsigned threads;
    } cases[] = {
        {0, 15, {7, 7, 1}, 1},
        {10 * KiB, 15, {7, 7, 1}, 1},  // one piece: one thread, as on one CPU
        {600 * KiB, 15, {7, 7, 1}, 3}, // three shares: level 7 as on one CPU
        {800 * KiB, 1, {7, 7, 1}, 1},  // four 200 KiB logs
        {800 * KiB, 2, {7, 7, 1}, 2},
        {800 * KiB, 3, {7, 7, 1}, 3},
        {800 * KiB, 4, {8, 8, 1}, 4},
        {800 * KiB, 15, {8, 8, 1}, 4}, // a thread per log, no more
        {small_night - 1, 64, {8, 8, 1}, 8},
        {small_night - 1, 1, {7, 7, 1}, 1},
        {small_night, 1, {8, 10, 4}, 1}, // large: within zip -9's time
        {small_night, 2, {8, 10, 2}, 2},
        {small_night, 3, {10, 10, 1}, 3},
        {small_night, 4, {11, 11, 1}, 4},
        {std::uint64_t{1} << 30, 15, {11, 11, 1}, 8},
        {std::uint64_t{1} << 30, 0, {8, 10, 4}, 1}, // no processors reported: one
        {40 * MiB, 8, {11, 11, 1}, 8},
    };
    for (const Case& c : cases) {
        const std::string at =
            std::to_string(c.night) + " bytes on " + std::to_string(c.processors) + " processors";
        const DeflatePlan ex = deflate_plan(Strength::maximum, c.processors, c.night);
        EXPECT_EQ(ex.levels.level, c.ex.level) << at;
        EXPECT_EQ(ex.levels.strong, c.ex.strong) << at;
        EXPECT_EQ(ex.levels.strong_every, c.ex.strong_every) << at;
        EXPECT_EQ(ex.threads, c.threads) << at;
        const DeflatePlan plain = deflate_plan(Strength::everyday, c.processors, c.night);
        EXPECT_EQ(plain.threads, c.threads) << at;
        for (std::uint64_t piece = 0; piece < 8; ++piece)
            EXPECT_EQ(plain.levels.of_piece(piece), 6) << at;
    }
}

// Neither more processors nor a larger night ever give a weaker level, and
// -ex always spends more than the everyday level, at most level 11.
TEST(Compression, ExNeverSpendsLessForMoreProcessorsOrALargerNight) {
    const std::uint64_t nights[] = {
        0, 800 << 10, 1 << 20, small_night - 1, small_night, std::uint64_t{1} << 30};
    for (unsigned processors = 1; processors <= 64; ++processors) {
        for (std::size_t night = 0; night < std::size(nights); ++night) {
            const DeflatePlan ex = deflate_plan(Strength::maximum, processors, nights[night]);
            const DeflatePlan fewer =
                deflate_plan(Strength::maximum, processors - 1, nights[night]);
            const DeflatePlan smaller =
                deflate_plan(Strength::maximum, processors, nights[night == 0 ? 0 : night - 1]);
            const std::string at =
                std::to_string(processors) + " processors, " + std::to_string(nights[night]);
            EXPECT_LE(ex.threads, std::min(processors, most_deflate_threads)) << at;
            EXPECT_GE(ex.threads, fewer.threads) << at;
            for (std::uint64_t piece = 0; piece < 12; ++piece) {
                EXPECT_GT(ex.levels.of_piece(piece), levels_of(Strength::everyday).most) << at;
                EXPECT_LE(ex.levels.of_piece(piece), levels_of(Strength::maximum).most) << at;
                EXPECT_GE(ex.levels.of_piece(piece), fewer.levels.of_piece(piece)) << at;
                EXPECT_GE(ex.levels.of_piece(piece), smaller.levels.of_piece(piece)) << at;
            }
        }
    }
}

// A mailer's log of about `size` bytes, lines drawn from `seed`.
std::string synthetic_log(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < size) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "+ 25 Mar 02:%02u:%02u  Line %u: CONNECT %u/ARQ/V42BIS, node 2:%u/%u, "
                      "%u bytes in %u s\r\n",
                      static_cast<unsigned>(random() % 60), static_cast<unsigned>(random() % 60),
                      static_cast<unsigned>(random() % 4 + 1),
                      (static_cast<unsigned>(random() % 4) + 1) * 9600,
                      static_cast<unsigned>(random() % 500), static_cast<unsigned>(random() % 90),
                      static_cast<unsigned>(random() % 100000),
                      static_cast<unsigned>(random() % 300));
        text += line;
    }
    text.resize(size);
    return text;
}

// What zlib's level 9 makes of a file whole, as zip -9 stores it.
std::size_t zlib9_size(const std::string& text) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<std::uint8_t> out(deflateBound(&stream, text.size()));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    const std::size_t size = stream.total_out;
    deflateEnd(&stream);
    return size;
}

// The deflate data of a night's files, each cut and deflated as the queue
// does for `plan`.
std::size_t night_size(const std::vector<std::string>& files, const DeflatePlan& plan) {
    std::uint64_t total = 0;
    for (const std::string& file : files)
        total += file.size();
    const std::size_t length = deflate_piece_length(total, plan.threads);
    std::size_t size = 0;
    std::uint64_t piece = 0;
    for (const std::string& file : files) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data());
        for (std::size_t at = 0; at < file.size(); at += length) {
            const std::size_t part = std::min(length, file.size() - at);
            size += deflate_piece(std::span(bytes + at, part), plan.levels.of_piece(piece++),
                                  at + part == file.size())
                        .data.size();
        }
    }
    return size;
}

// What -ex buys a small night on any processor count: entries smaller than
// zlib 9 (zip -9) makes of each file whole, and smaller than the everyday
// level's; and on one processor a large night's levels too.
TEST(Compression, ExDeflatesANightSmallerThanZlib9OnEveryProcessorCount) {
    std::vector<std::string> night;
    for (unsigned line = 1; line <= 4; ++line)
        night.push_back(synthetic_log(200 << 10, line));
    std::size_t zlib9 = 0;
    for (const std::string& file : night)
        zlib9 += zlib9_size(file);
    const std::uint64_t total = 4 * (200 << 10);
    for (unsigned processors : {1u, 2u, 3u, 4u, 8u, 15u}) {
        const std::size_t ex =
            night_size(night, deflate_plan(Strength::maximum, processors, total));
        const std::size_t plain =
            night_size(night, deflate_plan(Strength::everyday, processors, total));
        EXPECT_LT(ex, zlib9) << processors << " processors";
        EXPECT_LT(ex, plain) << processors << " processors";
    }
    const std::size_t ex =
        night_size(night, deflate_plan(Strength::maximum, 1, std::uint64_t{1} << 30));
    EXPECT_LT(ex, night_size(night, deflate_plan(Strength::everyday, 1, std::uint64_t{1} << 30)));
}

TEST(Compression, AStoredStreamGoesOnWithNewPieces) {
    struct Case {
        const char* what;
        std::size_t old_size;
        bool random_bytes;
        int level;              // of the stored stream; zlib's for 1 to 9, as other tools write it
        std::size_t read_piece; // how much each read of the stored bytes asks
    } cases[] = {
        {"an empty entry", 0, false, 12, 7},
        {"a short log", 300, false, 6, 1 << 20},
        {"a day's log, read in small pieces", 200000, false, 12, 1000},
        {"bytes that do not compress", 70000, true, 12, 4096},
        {"written by zlib at its strongest", 150000, false, 9, 777},
        {"written by zlib as stored blocks", 100000, false, 0, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> old = content(c.old_size, c.random_bytes, 3);
        std::vector<std::uint8_t> stored;
        if (c.level > 9) {
            stored = deflate_piece(old, c.level, true).data;
        } else {
            z_stream stream{};
            ASSERT_EQ(deflateInit2(&stream, c.level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
                      Z_OK);
            stored.resize(deflateBound(&stream, old.size()));
            stream.next_in = old.data();
            stream.avail_in = static_cast<uInt>(old.size());
            stream.next_out = stored.data();
            stream.avail_out = static_cast<uInt>(stored.size());
            ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
            stored.resize(stream.total_out);
            deflateEnd(&stream);
        }
        auto reader = [&] {
            return [&, at = std::size_t{0}](std::span<std::uint8_t> buffer) mutable {
                ASSERT_LE(at + buffer.size(), stored.size()) << "read past the stream";
                std::copy_n(stored.begin() + static_cast<long>(at), buffer.size(), buffer.begin());
                at += buffer.size();
            };
        };
        std::optional<FinalBlock> block = find_final_block(stored.size(), reader());
        ASSERT_TRUE(block);
        std::vector<std::uint8_t> joined;
        std::uint64_t written =
            write_continuable(*block, reader(), [&](std::span<const std::uint8_t> bytes) {
                joined.insert(joined.end(), bytes.begin(), bytes.end());
            });
        EXPECT_EQ(written, joined.size());
        std::vector<std::uint8_t> more = content(90000, false, 9);
        for (std::size_t at = 0; at < more.size(); at += 30000) {
            DeflatedPiece piece =
                deflate_piece(std::span(more.data() + at, 30000), 12, at + 30000 == more.size());
            joined.insert(joined.end(), piece.data.begin(), piece.data.end());
        }
        std::vector<std::uint8_t> whole = old;
        whole.insert(whole.end(), more.begin(), more.end());
        EXPECT_EQ(inflate_all(joined, whole.size()), whole);
    }
}

TEST(Compression, WhatIsNoWholeDeflateStreamHasNoFinalBlock) {
    std::vector<std::uint8_t> log = content(50000, false, 5);
    std::vector<std::uint8_t> stored = deflate_piece(log, 12, true).data;
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"cut short", std::vector<std::uint8_t>(stored.begin(), stored.end() - 10)},
        {"with bytes after its end",
         [&] {
             std::vector<std::uint8_t> longer = stored;
             longer.insert(longer.end(), {1, 2, 3});
             return longer;
         }()},
        {"a piece that does not end the stream", deflate_piece(log, 12, false).data},
        {"no deflate data at all", std::vector<std::uint8_t>(400, 0xff)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t at = 0;
        EXPECT_FALSE(find_final_block(c.bytes.size(), [&](std::span<std::uint8_t> buffer) {
            std::copy_n(c.bytes.begin() + static_cast<long>(at), buffer.size(), buffer.begin());
            at += buffer.size();
        }));
    }
}

// Contents that started deflating before the archive's other entries were
// known are placed among them: every item comes out once, in the archive's
// order, each content's pieces whole and in order, whether they were in
// flight or not yet read when placed.
TEST(DeflateQueue, ContentsDeflatingAheadArePlacedAmongCopies) {
    HeldContent first(content(600 << 10, false, 1));
    HeldContent second(content(400 << 10, false, 2));
    const std::vector<std::vector<bool>> layouts = {
        {false, false},
        {true, false, true, true, false, true},
        {false, true, true, false},
        {true, true, false, false},
    };
    for (const std::vector<bool>& copied : layouts) {
        SCOPED_TRACE(copied.size());
        HeldContent a(first.bytes()), b(second.bytes());
        DeflateQueue queue({&a, &b}, Strength::everyday);
        queue.place(copied);
        std::vector<std::size_t> items;
        std::vector<std::uint8_t> deflated[2];
        int content = -1;
        while (std::optional<DeflateQueue::Piece> piece = queue.next()) {
            if (piece->first)
                items.push_back(piece->item);
            ASSERT_LT(piece->item, copied.size());
            if (copied[piece->item]) {
                EXPECT_TRUE(piece->first && piece->last);
                EXPECT_TRUE(piece->deflated.data.empty());
                continue;
            }
            if (piece->first)
                ++content;
            ASSERT_LT(content, 2);
            deflated[content].insert(deflated[content].end(), piece->deflated.data.begin(),
                                     piece->deflated.data.end());
        }
        std::vector<std::size_t> in_order(copied.size());
        for (std::size_t i = 0; i < in_order.size(); ++i)
            in_order[i] = i;
        EXPECT_EQ(items, in_order);
        EXPECT_EQ(inflate_all(deflated[0], first.bytes().size()), first.bytes());
        EXPECT_EQ(inflate_all(deflated[1], second.bytes().size()), second.bytes());
    }
}

// A few threads deflate many pieces, each thread keeping its compressors from
// one level to the other: each content comes back whole and in order, and
// the same bytes as each piece deflated alone.
TEST(DeflateQueue, ThreadsKeepingTheirCompressorsGiveEachContentInOrder) {
    struct Case {
        DeflateLevels levels;
        unsigned threads;
        std::size_t piece;
    };
    const Case cases[] = {
        {{8, 10, 4}, 1, 64 << 10},
        {{8, 10, 2}, 2, 64 << 10},
        {{6, 6, 1}, 3, 100 << 10},
        {{11, 11, 1}, 8, 64 << 10},
    };
    const std::vector<std::uint8_t> text = content(700 << 10, false, 5);
    const std::vector<std::uint8_t> noise = content(150 << 10, true, 6);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threads);
        HeldContent a(text), b(noise);
        DeflateQueue queue({&a, &b}, DeflatePlan{c.levels, c.threads}, c.piece);
        std::vector<std::uint8_t> joined[2];
        std::uint64_t piece = 0, at = 0;
        while (std::optional<DeflateQueue::Piece> next = queue.next()) {
            const std::vector<std::uint8_t>& whole = next->item == 0 ? text : noise;
            if (next->first)
                at = 0;
            const std::size_t length = std::min(c.piece, whole.size() - at);
            ASSERT_EQ(next->last, at + length == whole.size());
            EXPECT_EQ(next->deflated.data, deflate_piece(std::span(whole.data() + at, length),
                                                         c.levels.of_piece(piece++), next->last)
                                               .data);
            joined[next->item].insert(joined[next->item].end(), next->deflated.data.begin(),
                                      next->deflated.data.end());
            at += length;
        }
        EXPECT_EQ(inflate_all(joined[0], text.size()), text);
        EXPECT_EQ(inflate_all(joined[1], noise.size()), noise);
    }
}

// A content that cannot be read stops the queue where it is: what reading
// threw reaches the caller, and the threads already deflating are waited
// for, whether the queue was still being made or handing out pieces.
TEST(DeflateQueue, AReadThatFailsReachesTheCallerAndStopsTheThreads) {
    class FailingContent : public ContentSource {
      public:
        explicit FailingContent(std::size_t good) : good_(good) {}
        std::uint64_t size() const override { return 4 << 20; }
        void read_exactly(std::span<std::uint8_t> buffer) override {
            if (read_ + buffer.size() > good_)
                throw std::runtime_error("unreadable");
            std::fill(buffer.begin(), buffer.end(), std::uint8_t{'x'});
            read_ += buffer.size();
        }

      private:
        std::size_t good_;
        std::size_t read_ = 0;
    };
    const DeflatePlan plan{{11, 11, 1}, 4};
    FailingContent while_made(2 << 16);
    EXPECT_THROW(DeflateQueue({&while_made}, plan, 1 << 16), std::runtime_error);
    FailingContent while_handed(12 << 16);
    DeflateQueue queue({&while_handed}, plan, 1 << 16);
    std::size_t pieces = 0;
    EXPECT_THROW(while (queue.next())++ pieces, std::runtime_error);
    EXPECT_GE(pieces, 7u);
    EXPECT_LE(pieces, 12u);
}
