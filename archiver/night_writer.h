// The night written as its layout says: in place behind the entries that
// stay, under a rollback guard, or a new archive through a replacement;
// either way read back before anything is deleted. A night that fails
// leaves the archive as it was.
#pragma once

#include "archive_site.h"
#include "deflation.h"
#include "entry_info.h"
#include "night_items.h"
#include "night_layout.h"
#include "night_plan.h"
#include "rollback.h"
#include "source_files.h"
#include "stored_copies.h"
#include "stored_entry.h"
#include "zip_writer.h"

#include <optional>
#include <string>
#include <vector>

namespace vek {

// The old archive's index as the check found it.
struct OldIndex {
    std::vector<EntryInfo> entries;
    std::uint64_t offset = 0; // where the index begins
    std::string comment;      // the archive's own, kept when it is added to
};

class NightWriter {
  public:
    // The night's entries, made from `layout`, and the first pieces of their
    // new content deflating. The old index is the writer's own: its entries'
    // memory holds the new ones as they are read back. `old_bytes`, the old
    // archive open to read, is there when the layout extends an entry. What
    // deflates `ahead` is the writer's from here on: kept where it fits,
    // let go where it does not.
    NightWriter(const ArchiveSite& site, const SourceFiles& files,
                const std::vector<Planned>& planned, OldIndex old, NightLayout layout,
                std::optional<ArchiveBytes> old_bytes, AheadDeflation ahead, Strength strength);
    NightWriter(const NightWriter&) = delete;
    NightWriter& operator=(const NightWriter&) = delete;

    // Writes the night and reads it back; what the reading back proved of
    // an archive added to in place, for the next night. Throws ArchiverError.
    std::optional<CheckedRecord> write();

  private:
    Item copy_item(std::size_t entry) const;
    Item new_item(const LaidItem& laid);
    std::optional<CheckedRecord> write_in_place();
    void write_anew();
    void narrow_to_night(ArchiveFile& file) const;
    KeptIndex kept_index(const ArchiveFile& file) const;
    std::uint64_t front_length() const;
    void copy_front(ZipWriter& writer) const;
    void check_front(const File& written) const;
    void write_items(ZipWriter& writer);
    void begin_new_entry(ZipWriter& writer, Item& item);
    const ByteSource& old_source() const;
    void note_written();
    std::optional<CheckedRecord> verify(const std::string& name, std::size_t unchanged);

    const ArchiveSite& site_;
    const std::string& shown_;
    const SourceFiles& files_;
    const std::vector<Planned>& planned_;
    OldIndex old_;
    const NightLayout layout_; // the night as decided; writing never changes it
    Strength strength_;
    std::vector<Item> items_;
    std::vector<Expected> expected_;        // the items', once written
    std::optional<SavedTail> saved_;        // what a night in place writes over
    std::optional<ArchiveBytes> old_bytes_; // the old archive, where entries are extended
    StoredCopies copies_;
    // Reads the items' contents and the old bytes: it goes first.
    Deflation deflation_;
};

} // namespace vek
