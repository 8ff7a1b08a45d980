// A rewrite's new archive: written beside the old one under our hidden name,
// with the old one's permissions and its owner and group, and put in the old
// one's place by commit(). Dropped uncommitted, it is removed, and the old
// archive is as it was.
#pragma once

#include "archive_file.h"
#include "archive_site.h"
#include "pending_file.h"

#include <future>
#include <optional>

namespace vek {

class ReplacementArchive {
  public:
    // Throws ArchiverError ("cannot create").
    explicit ReplacementArchive(const ArchiveSite& site);
    ~ReplacementArchive();
    ReplacementArchive(const ReplacementArchive&) = delete;
    ReplacementArchive& operator=(const ReplacementArchive&) = delete;

    ArchiveFile& file() { return *file_; }
    // Starts flushing what was written to disk, on a thread of its own where
    // there is one, while the caller reads it back.
    void start_flush();
    // Waits for the flush, closes the file and renames it over the archive,
    // whatever stands under its name (a rename never writes through a link),
    // and flushes the directory. Windows replaces neither a file still open
    // nor one by a name still open: every other handle on the old archive
    // must be closed first. Throws ArchiverError.
    void commit();

  private:
    void flush();
    void finish_flush();

    const ArchiveSite& site_;
    std::optional<PendingFile> pending_; // goes after the file
    std::optional<ArchiveFile> file_;
    std::future<void> flushed_;
};

} // namespace vek
