// An entry's content read back from its stored bytes is the entry's, whole,
// or refused: a reader hands on no byte beyond the entry's size, and no
// stored bytes that are not its deflate stream.
#include "compression.h"
#include "inflater.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>

using namespace vek;

namespace {

// Checks that an Inflater gives back exactly an entry's content or refuses it. A table pairs
// stored bytes with the content their record describes, and each pair goes through the same
// Inflater along two paths. One has the inflater fetch stored bytes through a callback, the other
// hands it pieces and drains the output after each. Both start with begin and gather what came out
// and whether it was refused, so the same expectations hold for either.
std::vector<std::uint8_t> bytes_of(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::vector<std::uint8_t> deflated(const std::vector<std::uint8_t>& content) {
    return deflate_piece(content, 6, true).data;
}

// The compressed size comes from the stored bytes, but size and CRC come from `content`, which
// need not be what was stored. Refused cases are built from that mismatch.
EntryInfo entry_of(const std::vector<std::uint8_t>& content,
                   const std::vector<std::uint8_t>& stored, int method) {
    EntryInfo entry;
    entry.name = "25_03_95.LO1";
    entry.method = static_cast<std::uint16_t>(method);
    entry.compressed_size = stored.size();
    entry.size = content.size();
    entry.crc = crc32_of(content);
    return entry;
}

// What a reader got of the content, and whether it was refused.
struct ReadBack {
    std::vector<std::uint8_t> content;
    bool refused = false;
};

// Read as a reader of the archive reads it, into a buffer of `out` bytes.
ReadBack pulled(Inflater& inflater, const EntryInfo& entry, const std::vector<std::uint8_t>& stored,
                std::size_t out) {
    inflater.begin(entry);
    ReadBack back;
    std::vector<std::uint8_t> buffer(out);
    std::size_t at = 0;
    // A failed ASSERT returns from this lambda only, leaving `part` unfilled; the test is marked
    // failed while the loop below goes on.
    auto read_stored = [&](std::span<std::uint8_t> part) {
        ASSERT_LE(at + part.size(), stored.size()) << "read past the stored bytes";
        std::copy_n(stored.begin() + static_cast<long>(at), part.size(), part.begin());
        at += part.size();
    };
    for (;;) {
        const std::optional<std::size_t> got = inflater.read(buffer, read_stored);
        if (!got) {
            back.refused = true;
            return back;
        }
        back.content.insert(back.content.end(), buffer.begin(),
                            buffer.begin() + static_cast<long>(*got));
        // Only a short read marks the end, so content that exactly fills its last buffer takes one
        // more read, which returns 0.
        if (*got < buffer.size())
            return back;
    }
}

// Given as a copy passes its stored bytes on, `piece` at a time.
ReadBack pushed(Inflater& inflater, const EntryInfo& entry, const std::vector<std::uint8_t>& stored,
                std::size_t piece) {
    inflater.begin(entry);
    ReadBack back;
    std::vector<std::uint8_t> buffer(1000);
    for (std::size_t at = 0; at < stored.size() && !back.refused; at += piece) {
        // The last piece may be shorter: 400 stored bytes given 7 at a time make 57 full pieces
        // and one of a single byte.
        inflater.give(std::span(stored).subspan(at, std::min(piece, stored.size() - at)));
        // One piece can inflate to more than the 1000-byte buffer, so it is drained before the
        // next is given.
        while (!back.refused && !inflater.needs_input() && !inflater.ended()) {
            const std::optional<std::size_t> got = inflater.inflate(buffer);
            back.refused = !got;
            if (got)
                back.content.insert(back.content.end(), buffer.begin(),
                                    buffer.begin() + static_cast<long>(*got));
        }
    }
    // A stream cut short may merely leave the inflater asking for more input, with no call
    // failing; not having ended counts as refused too.
    back.refused = back.refused || !inflater.ended();
    return back;
}

} // namespace

TEST(Inflater, HandsOnTheWholeContentOrRefusesIt) {
    std::string text;
    for (int i = 0; i < 4000; ++i)
        text += "+ 25 Mar 02:11:" + std::to_string(i % 60) + " session " + std::to_string(i) +
                " CONNECT 28800/ARQ/V42BIS\r\n";
    const std::vector<std::uint8_t> log = bytes_of(text);
    const std::vector<std::uint8_t> stream = deflated(log);
    const std::vector<std::uint8_t> shorter(log.begin(), log.end() - 1);
    std::vector<std::uint8_t> longer = log;
    longer.push_back('\n');
    // Same length as the log with one bit flipped, so only the CRC can tell them apart.
    std::vector<std::uint8_t> changed = log;
    changed[1000] ^= 1;
    // The three extra bytes count in the entry's compressed size, so they lie within its stored
    // bytes.
    std::vector<std::uint8_t> followed = stream;
    followed.insert(followed.end(), {1, 2, 3});
    struct Case {
        const char* what;
        std::vector<std::uint8_t> stored;
        int method;
        std::vector<std::uint8_t> described; // what its record gives the size and CRC of
        bool refused;
    } cases[] = {
        {"a deflated log", stream, Z_DEFLATED, log, false},
        {"an empty deflated file", deflated({}), Z_DEFLATED, {}, false},
        {"a stored log", log, 0, log, false},
        {"bytes after its stream", followed, Z_DEFLATED, log, true},
        {"a stream cut short", std::vector<std::uint8_t>(stream.begin(), stream.end() - 10),
         Z_DEFLATED, log, true},
        {"no deflate data", std::vector<std::uint8_t>(400, 0xff), Z_DEFLATED, log, true},
        {"more than its size", stream, Z_DEFLATED, shorter, true},
        {"less than its size", stream, Z_DEFLATED, longer, true},
        {"another CRC", stream, Z_DEFLATED, changed, true},
        {"stored, more than its size", log, 0, shorter, true},
        {"stored, less than its size", log, 0, longer, true},
        {"stored, another CRC", log, 0, changed, true},
    };
    // One inflater for all, as a reader serves one entry after another.
    Inflater inflater;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const EntryInfo entry = entry_of(c.described, c.stored, c.method);
        // The log is about 226,000 bytes: the first buffer takes it in one read, the second in 56,
        // and the last is full after every byte.
        for (std::size_t out : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{1}}) {
            SCOPED_TRACE("read into " + std::to_string(out) + " bytes");
            const ReadBack back = pulled(inflater, entry, c.stored, out);
            EXPECT_EQ(back.refused, c.refused);
            // Bytes may be handed on before a refusal, so a refused case has only their number
            // checked, not their content.
            EXPECT_LE(back.content.size(), entry.size) << "more than its size was handed on";
            if (!c.refused) {
                EXPECT_TRUE(back.content == c.described);
            }
        }
        for (std::size_t piece : {std::size_t{7}, c.stored.size()}) {
            SCOPED_TRACE("given " + std::to_string(piece) + " bytes at a time");
            const ReadBack back = pushed(inflater, entry, c.stored, piece);
            EXPECT_EQ(back.refused, c.refused);
            EXPECT_LE(back.content.size(), entry.size) << "more than its size was handed on";
            if (!c.refused) {
                EXPECT_TRUE(back.content == c.described);
            }
        }
    }
}
