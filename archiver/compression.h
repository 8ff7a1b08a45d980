// Deflate, the only method the archiver writes. A content is cut into pieces
// that are deflated independently, several at once on separate threads, and
// joined into one deflate stream; memory grows with the pieces in flight,
// never with a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace vek {

// The longest piece of content. One piece deflates on each thread, and at the
// strongest level its compressor holds about 7 MiB besides the piece and its
// output: the pieces and the threads bound the archiver's memory.
constexpr std::size_t deflate_piece_size = std::size_t{1} << 20;
// A night of at most this much new content is cut into one piece per
// thread, each at most `longest_night_piece_size` long: every cut costs some
// 750 bytes of deflate data, and such a night's pieces in flight stay within
// the memory a larger night's take. Beyond it, pieces are of
// `deflate_piece_size` at most.
constexpr std::uint64_t whole_night_limit = std::uint64_t{48} << 20;
constexpr std::size_t longest_night_piece_size = std::size_t{6} << 20;
// The shortest piece a small night's files are cut into so that every thread
// has work; each piece starts without the window of the one before, so a
// shorter one would cost more in size than it saves in time.
constexpr std::size_t smallest_deflate_piece_size = std::size_t{64} << 10;

// The piece length for `total` bytes of new content shared by `workers`.
std::size_t deflate_piece_length(std::uint64_t total, unsigned workers);

// How hard a run deflates: every day, or as hard as -ex asks.
enum class Strength { everyday, maximum };

// A strength on both of its scales, kept side by side so that they cannot
// part: the strongest libdeflate level it spends, and the level an entry's
// record says it was deflated at (the zip format's normal 6 or maximum 9).
// Level 12 saves at most 0.15 % more than 11, for a quarter more time.
struct StrengthLevels {
    int most;     // libdeflate's level
    int recorded; // the record's
};
StrengthLevels levels_of(Strength strength);

// The levels a night's pieces are deflated at: `strong` for one piece in
// `strong_every`, counted from the night's first, `level` for the others.
struct DeflateLevels {
    int level = 6;
    int strong = 6;
    unsigned strong_every = 1;

    int of_piece(std::uint64_t piece) const { return piece % strong_every == 0 ? strong : level; }
};

// How a night of `new_content` bytes is deflated at `strength` on
// `processors`: its levels and the threads they run on.
//
// A large night gets the strongest levels that keep it within zip -9's time
// on the same processors, with room for reading and writing. Between level 8
// and level 10 no level gives as much for its time (9 makes 8's size for a
// quarter more or worse), so one processor deflates one piece in four at 10
// and two every other one; the others at 8.
//
// A night smaller than `small_night` is mostly a fixed cost (the index read,
// the records, the flushes) that those levels would double for a few KiB,
// and threads beyond its files only cut them, each cut costing some 750
// bytes of deflate data. It gets one thread per `small_night_share` at most,
// and level 7, unless four threads or more share it: then level 8, which
// takes each of them less time than level 7 takes one processor over the
// whole night, and all of them together less than twice that. So more
// processors never make a small night slower, its entries stay smaller than
// zip -9's (a cut of a 256 KiB share costs some 1.2 %), and its compressors
// stay small.
struct DeflatePlan {
    DeflateLevels levels;
    unsigned threads = 1;
};
DeflatePlan deflate_plan(Strength strength, unsigned processors, std::uint64_t new_content);
constexpr std::uint64_t small_night = std::uint64_t{8} << 20;
constexpr std::uint64_t small_night_share = std::uint64_t{256} << 10;
// The most threads a night deflates on: beyond them each piece in flight
// costs memory for little time.
constexpr unsigned most_deflate_threads = 8;

// The CRC-32 of the zip format, continued from `crc`.
std::uint32_t crc32_of(std::span<const std::uint8_t> data, std::uint32_t crc = 0);

// The CRC of two pieces joined, from the CRC of each and the second's length.
std::uint32_t crc32_join(std::uint32_t first, std::uint32_t second, std::uint64_t second_length);

struct DeflatedPiece {
    std::vector<std::uint8_t> data; // raw deflate
    std::uint32_t crc = 0;          // of the piece's content
    std::uint64_t size = 0;         // of the piece's content
};

// Deflates one piece. A piece that is not its content's last ends in an empty
// stored block instead of a final block, so that the next piece's deflate
// data can follow it directly. Throws std::runtime_error.
DeflatedPiece deflate_piece(std::span<const std::uint8_t> content, int level, bool last);

// Deflates piece after piece on one thread, as deflate_piece() does, keeping
// each level's compressor for the next piece: at levels 10 to 12 one is 8.6
// MiB of address space, of which a piece touches up to 7 MiB, and made anew
// for every piece it would be touched (and cleared) anew.
class PieceDeflater {
  public:
    PieceDeflater();
    ~PieceDeflater();
    PieceDeflater(const PieceDeflater&) = delete;
    PieceDeflater& operator=(const PieceDeflater&) = delete;

    DeflatedPiece deflate(std::span<const std::uint8_t> content, int level, bool last);

  private:
    struct Kept;
    std::vector<Kept> kept_; // one per level used, at most two
};

// Where the final block of a deflate stream of `length` bytes begins and
// where the stream ends, in bits from its start, the stream read front to
// back through `read` (all of the span it is given). Nothing when the bytes
// are not one whole deflate stream. Throws what `read` throws. The content
// the stream inflates to is counted on the way, for the caller to hold
// against what the entry's record says it is.
struct FinalBlock {
    std::uint64_t start_bit = 0;
    std::uint64_t end_bit = 0;
    std::uint64_t content_size = 0;
    std::uint32_t content_crc = 0;
};
std::optional<FinalBlock>
find_final_block(std::uint64_t length, const std::function<void(std::span<std::uint8_t>)>& read);

// The deflate stream read again through `read`, written through `write` as
// one that the next piece's deflate data can follow: its final block loses
// its "last" mark, and an empty stored block brings it to a byte boundary.
// Gives the number of bytes written.
std::uint64_t write_continuable(const FinalBlock& block,
                                const std::function<void(std::span<std::uint8_t>)>& read,
                                const std::function<void(std::span<const std::uint8_t>)>& write);

// The most that deflating `size` bytes in pieces of `piece` bytes can give.
std::uint64_t deflated_size_bound(std::uint64_t size, std::size_t piece = deflate_piece_size);

} // namespace vek
