// An entry of an archive as it was before this run, read straight from its
// bytes: those of the archive itself, or those the rollback record saved
// while the archive's own are written over.
#pragma once

#include "byte_source.h"
#include "entry_info.h"
#include "file_system.h"
#include "inflater.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vek {

// The old archive read front to back in large pieces, each entry's bytes
// where its index says: an archive of many small entries costs its bytes,
// not a read for every header.
class ArchiveBytes : public ByteSource {
  public:
    // The archive open as `file`. Throws ArchiverError; `shown` names the
    // archive.
    ArchiveBytes(File file, const std::string& shown);

    std::uint64_t start() const override { return 0; }
    std::uint64_t end() const override { return length_; }
    void read(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;

  private:
    void read_file(std::uint64_t offset, std::span<std::uint8_t> buffer) const;

    File file_;
    std::uint64_t length_ = 0;
    std::string shown_;
    mutable std::vector<std::uint8_t> window_;
    mutable std::uint64_t window_start_ = 0;
};

// Whether this program cannot read the content of `entry`: it is encrypted,
// or of a method other than stored or deflated. Such an entry is only ever
// copied as its bytes are, and never extended.
bool is_opaque(const EntryInfo& entry);

// Inflates an entry's stored bytes as they pass, to check them against its
// size and CRC; one serves many entries. A small entry whose stored bytes
// come in one piece is inflated in one call into a buffer of its size, as
// a stream set up for each of many small entries cost more than their
// bytes.
class StoredCheck {
  public:
    StoredCheck();
    StoredCheck(const StoredCheck&) = delete;
    StoredCheck& operator=(const StoredCheck&) = delete;

    // An opaque entry's bytes are only counted into raw_crc(): there is no
    // content to check them against.
    void begin(const EntryInfo& entry);
    // False when the bytes are not the entry's content as they come.
    bool feed(std::span<const std::uint8_t> stored);
    // Whether the content came whole, of the entry's size and CRC; an
    // opaque entry's, whether all its stored bytes came.
    bool finish();
    // The CRC of an opaque entry's stored bytes as they passed.
    std::uint32_t raw_crc() const { return crc_; }

  private:
    // Inflates what was fed, to the content's end where it ends there.
    bool drain();

    enum class Way { opaque, whole, streamed };
    Inflater inflater_;
    WholeInflater whole_;
    std::vector<std::uint8_t> scratch_;
    const EntryInfo* entry_ = nullptr;
    Way way_ = Way::streamed;
    bool fed_ = false;         // some of its bytes have passed
    bool whole_good_ = false;  // inflated in one piece, as its record says
    std::uint64_t passed_ = 0; // of an opaque entry's stored bytes
    std::uint32_t crc_ = 0;
};

// Whether StoredCheck checks `entry` in one piece when its stored bytes all
// come as `stored`: deflated, and small.
bool checked_whole(const EntryInfo& entry, std::span<const std::uint8_t> stored);

// An entry copied as stored (whose index record outlives this), and where
// its stored bytes lie in the file it was copied to.
struct StoredAt {
    const EntryInfo* entry = nullptr;
    std::uint64_t offset = 0;
    // An opaque entry's: the CRC of its stored bytes as they were copied,
    // which the copy must match, as its content cannot be checked.
    std::optional<std::uint32_t> raw_crc;
};

// The first of `copied`, in their order, whose stored bytes in `file` do
// not inflate whole to its size and CRC (each is one checked_whole() takes)
// or, for an opaque entry, are not those copied.
// They are read and checked in parts, each on a thread of its own. Throws
// ArchiverError when the file does not read; `shown` names it.
std::optional<std::size_t> first_not_inflating(const File& file, std::span<const StoredAt> copied,
                                               const std::string& shown);

class StoredEntry {
  public:
    // The entry `info` whose local header is at `local_offset`; `shown`
    // names the archive. Throws ArchiverError: a header that does not
    // match the index makes the entry damaged.
    StoredEntry(const ByteSource& source, const EntryInfo& info, std::uint64_t local_offset,
                const std::string& shown);
    StoredEntry(const StoredEntry&) = delete;
    StoredEntry& operator=(const StoredEntry&) = delete;

    const std::vector<std::uint8_t>& local_extra() const { return local_extra_; }

    // The next bytes as they are stored, all of `buffer`.
    void read_stored(std::span<std::uint8_t> buffer);
    // The next bytes of its content, inflated: as many as `buffer` holds
    // unless it ends first; 0 at its end, where its size and CRC are checked.
    std::size_t read(std::span<std::uint8_t> buffer);

    [[noreturn]] void fail_damaged() const;

  private:
    const ByteSource& source_;
    const EntryInfo& info_;
    std::string shown_;
    std::vector<std::uint8_t> local_extra_;
    std::uint64_t data_ = 0;   // where its stored bytes begin
    std::uint64_t stored_ = 0; // how many of them have been read
    Inflater inflater_;
    bool inflating_ = false; // its content is being read
};

} // namespace vek
