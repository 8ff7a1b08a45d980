// The night's plan: for each file to be packed, what becomes of it beside the
// entries the archive already holds.
#pragma once

#include "packed_note.h"
#include "zip_reader.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vek {

enum class Action {
    add,     // no entry of its name yet
    skip,    // the entry already ends with the file's whole content
    replace, // the file begins with the entry's whole content: it grew
    extend,  // the entry's content, then the file's
};

// A file to be packed as the plan sees it.
struct NightFile {
    std::string name; // the entry's name
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
};

struct Planned {
    Action action = Action::add;
    std::size_t entry = 0;  // for skip, replace and extend
    std::uint64_t from = 0; // extend: the file's bytes before this already end the entry
};

// What the plan reads: the old entries' content and the files'.
class PlanSources {
  public:
    virtual ~PlanSources() = default;
    // Opens an entry to be read inflated from its start; one at a time.
    virtual void open_entry(std::size_t entry) = 0;
    // The next bytes of the open entry, as many as `buffer` holds unless it
    // ends first; 0 at its end. Throws ArchiverError when it is damaged.
    virtual std::size_t read_entry(std::span<std::uint8_t> buffer) = 0;
    // Closes the open entry, checking its CRC. Throws ArchiverError.
    virtual void close_entry() = 0;
    // Throws ArchiverError naming the entry as damaged.
    [[noreturn]] virtual void entry_damaged(std::size_t entry) = 0;
    // All of `buffer` from file `file` at `offset`. Throws ArchiverError.
    virtual void read_file(std::size_t file, std::uint64_t offset,
                           std::span<std::uint8_t> buffer) = 0;
};

// One plan per file, in the files' order. Names match ignoring case. `noted`
// is what an earlier -m run stored of files it did not delete. Throws
// ArchiverError when the archive holds a file's name more than once (`shown`
// names the archive) or an entry that is compared does not read back.
std::vector<Planned> plan_night(const std::vector<EntryInfo>& entries,
                                const std::vector<NightFile>& files,
                                const std::vector<PackedFile>& noted, PlanSources& sources,
                                const std::string& shown);

} // namespace vek
