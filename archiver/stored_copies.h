// Old entries copied into the archive being written as they are stored,
// each checked against its CRC and size: as it passes, where the copy
// replaces the only good bytes (over a day's tail); in a rewrite, which
// writes over nothing, a small copy once it is written, read back on
// several threads, before the new archive replaces the old one.
#pragma once

#include "byte_source.h"
#include "entry_info.h"
#include "file_system.h"
#include "stored_entry.h"
#include "zip_writer.h"

#include <string>
#include <vector>

namespace vek {

class StoredCopies {
  public:
    // `rewrite`: the old archive stays whole beside the new one.
    StoredCopies(bool rewrite, const std::string& shown) : rewrite_(rewrite), shown_(shown) {}

    // Copies `info`'s entry, its bytes read from `old`. Throws ArchiverError,
    // for a damaged entry too.
    void copy(ZipWriter& writer, const ByteSource& old, const EntryInfo& info);
    // The copies left unchecked, read back from the new archive `written`:
    // one that does not inflate whole to its size and CRC is a damaged entry
    // of the old archive `old`, or else a copy that did not reach the file
    // as it was written. Throws ArchiverError.
    void check_written(const File& written, const ByteSource& old);
    // The copies left unchecked, checked in the old archive in their order:
    // throws ArchiverError for the first that is damaged there.
    void find_damaged(const ByteSource& old);

  private:
    bool rewrite_;
    const std::string& shown_;
    StoredCheck check_;
    std::vector<StoredAt> unchecked_;
};

} // namespace vek
