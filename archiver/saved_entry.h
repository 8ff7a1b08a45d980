// An entry of an archive's old tail, read from where the rollback record
// saved it while the archive's own bytes are written over.
#pragma once

#include "rollback.h"
#include "zip_reader.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vek {

class SavedEntry {
  public:
    // The entry `info` whose local header is at `local_offset`; `shown`
    // names the archive. Throws ArchiverError: a header that does not
    // match the index makes the entry damaged.
    SavedEntry(const SavedTail& tail, const EntryInfo& info, std::uint64_t local_offset,
               const std::string& shown);
    ~SavedEntry();
    SavedEntry(const SavedEntry&) = delete;
    SavedEntry& operator=(const SavedEntry&) = delete;

    const std::vector<std::uint8_t>& local_extra() const { return local_extra_; }

    // The next bytes as they are stored, all of `buffer`.
    void read_stored(std::span<std::uint8_t> buffer);
    // The next bytes of its content, inflated: as many as `buffer` holds
    // unless it ends first; 0 at its end, where its size and CRC are checked.
    std::size_t read(std::span<std::uint8_t> buffer);

    [[noreturn]] void fail_damaged() const;

  private:
    const SavedTail& tail_;
    const EntryInfo& info_;
    std::string shown_;
    std::vector<std::uint8_t> local_extra_;
    std::uint64_t data_ = 0;   // where its stored bytes begin
    std::uint64_t stored_ = 0; // how many of them have been read
    struct Inflater;
    std::unique_ptr<Inflater> inflater_;
    std::vector<std::uint8_t> input_;
    std::uint64_t produced_ = 0;
    std::uint32_t crc_ = 0;
    bool ended_ = false;
};

} // namespace vek
