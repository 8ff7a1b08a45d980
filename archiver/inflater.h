// An entry's content got back from its stored bytes: streamed through zlib
// as the bytes come, or, for a small entry whose bytes are all at hand,
// inflated by libdeflate in one call.
#pragma once

#include "entry_info.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct libdeflate_decompressor;

namespace vek {

class InflateStream;

// What keeps this program from reading the content of `entry`, as the end
// of a line that names it: it is encrypted, or of a method other than
// stored or deflated. Null when nothing does.
const char* unreadable_because(const EntryInfo& entry);

// An entry's content as its stored bytes come: inflated where it is
// deflated, passed as it is where it is stored. Held to the entry's record
// as it goes: no more than its size comes out, its stored bytes end where
// its deflate stream does, and at its end it has its size and CRC. One
// serves many entries, one after the other.
class Inflater {
  public:
    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Begins the content of `entry`, one that unreadable_because() lets
    // through.
    void begin(const EntryInfo& entry);
    // Whether all the stored bytes given are taken in and more are to come.
    bool needs_input() const;
    // The next of the entry's stored bytes, when it needs them; they stay
    // where they are until taken in.
    void give(std::span<const std::uint8_t> stored);
    // As much of the content as `out` holds, out of the stored bytes given:
    // fewer only where it needs more of them, or where the content ended.
    // Nothing once the stored bytes are found not to be the entry's.
    std::optional<std::size_t> inflate(std::span<std::uint8_t> out);
    // The same, its stored bytes read through `read_stored` (all of the
    // span it is given) as it needs them: fewer bytes than `out` holds only
    // at the content's end.
    std::optional<std::size_t>
    read(std::span<std::uint8_t> out,
         const std::function<void(std::span<std::uint8_t>)>& read_stored);
    // Whether the content ended, whole and as its record says.
    bool ended() const { return ended_ && !damaged_; }

  private:
    std::size_t inflate_into(std::span<std::uint8_t> room);
    std::size_t pass_into(std::span<std::uint8_t> room);
    void came(std::span<const std::uint8_t> content);
    void end(std::size_t unused);

    std::unique_ptr<InflateStream> stream_; // set up at the first deflated entry
    std::vector<std::uint8_t> input_;       // what read() reads stored bytes into
    bool deflated_ = false;
    std::uint64_t stored_size_ = 0;
    std::uint64_t size_ = 0;
    std::uint32_t crc_wanted_ = 0;
    std::span<const std::uint8_t> pending_; // given, not yet taken in
    std::uint64_t given_ = 0;
    std::uint64_t produced_ = 0;
    std::uint32_t crc_ = 0;
    bool ended_ = false;
    bool damaged_ = false;
};

// Inflates a small entry whose stored bytes are all in memory in one call,
// into a buffer of its size: a stream set up for each of many small entries
// cost more than their bytes.
class WholeInflater {
  public:
    WholeInflater();
    ~WholeInflater();
    WholeInflater(const WholeInflater&) = delete;
    WholeInflater& operator=(const WholeInflater&) = delete;

    // Whether `stored` is one deflate stream that ends at its last byte
    // with the entry's size of content, no more and no less, of its CRC.
    bool inflate(const EntryInfo& entry, std::span<const std::uint8_t> stored);

  private:
    libdeflate_decompressor* decompressor_;
    std::vector<std::uint8_t> content_;
};

} // namespace vek
