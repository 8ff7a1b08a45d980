// The night's plan: for each file to be packed, what becomes of it beside the
// entries the archive already holds. It is decided from the entries' records
// of the files that last went into them (file_record.h), never from what the
// entries hold: a file is skipped, or only its new end stored, only where a
// record says that this very file went in.
#pragma once

#include "file_system.h"
#include "stored_part.h"
#include "zip_reader.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vek {

enum class Action {
    add,    // no entry of its name yet
    skip,   // the entry already ends with this very file, as it still is,
            // provided its `from` bytes still have `from_crc`
    extend, // the entry's content, then the file's from `from` on
    twice,  // the archive holds its name more than once: the file is left
};

// A file to be packed as the plan sees it.
struct NightFile {
    std::string name; // the entry's name
    FileIdentity identity;
};

struct Planned {
    Action action = Action::add;
    std::size_t entry = 0;      // for skip and extend
    std::uint64_t from = 0;     // the entry ends with the file's bytes before this,
    std::uint32_t from_crc = 0; // provided they still have this CRC
    FileIdentity stored_file;   // and the file is still the one recorded
    // What the entry is taken to hold of the file, to be proved of it.
    StoredPart stored() const { return StoredPart{stored_file, from, from_crc}; }
};

// One plan per file, in the files' order. Names match ignoring case. A file
// whose name the archive holds more than once is `twice`: which entry it
// would go on is no one's to say.
std::vector<Planned> plan_night(const std::vector<EntryInfo>& entries,
                                const std::vector<NightFile>& files);

} // namespace vek
