// Reading an existing archive: its entries as its index lists them, once
// the index has been checked, and each entry's content, inflated with
// zlib, zip64 fields and all.
#pragma once

#include "checked_record.h"
#include "entry_info.h"
#include "file_system.h"
#include "inflater.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vek {

// What a reader may take as known of the archive, as read_checked_index()
// takes it: entries checked before, the first `unchanged` of them not
// written since, the rest storage for the entries; and what the last night
// proved of the archive it left.
struct KnownBefore {
    std::vector<EntryInfo> entries = {};
    std::size_t unchanged = 0;
    const CheckedRecord* record = nullptr;
};

class ZipReader {
  public:
    // The archive `name` of `directory`, never through a link; `shown` is
    // its name as the user gave it, for messages. Throws ArchiverError.
    ZipReader(const Directory& directory, const std::string& name, const std::string& shown,
              KnownBefore known = {});
    // The archive open as `file`.
    ZipReader(File file, const std::string& shown, KnownBefore known = {});
    // The archive at a host path, its last component not through a link.
    ZipReader(const std::string& path, const std::string& shown);
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    const std::vector<EntryInfo>& entries() const { return entries_; }
    // The entries, given up (as room for another reader's): none are left.
    std::vector<EntryInfo> take_entries() { return std::move(entries_); }
    // The archive's own comment.
    const std::string& comment() const { return comment_; }
    // Where the index begins.
    std::uint64_t index_offset() const { return index_offset_; }
    // How long the index's records are, its end records left out.
    std::uint64_t index_size() const { return index_size_; }
    // Whether the local headers were known from the last night's record.
    bool headers_known() const { return headers_known_; }
    // Of the entries known unchanged, those the index now says anything
    // else of, in its order.
    const std::vector<std::size_t>& changed() const { return changed_; }
    // What the check of the index proved, for the next night; none when the
    // archive has changed since the check began.
    std::optional<CheckedRecord> record_of_check() const {
        return vek::record_of_check(checked_from_, file_, index_offset_, entries_);
    }

    // Opens an entry for reading, its content inflated. One entry is open
    // at a time.
    void open_entry(std::size_t index);
    // The next bytes of the open entry, at most `buffer`'s size; 0 at its
    // end. Fails as damaged where its content is not as its record says.
    std::size_t read(std::span<std::uint8_t> buffer);
    // Closes the open entry.
    void close_entry();

    [[noreturn]] void fail_damaged(std::size_t index) const;

  private:
    std::string shown_;
    File file_;
    std::vector<EntryInfo> entries_;
    std::string comment_;
    std::uint64_t index_offset_ = 0;
    std::uint64_t index_size_ = 0;
    FileIdentity checked_from_; // the archive's, as its check began
    bool headers_known_ = false;
    std::vector<std::size_t> changed_;
    // The open entry, and where its next stored byte lies.
    std::optional<std::size_t> open_;
    std::uint64_t next_ = 0;
    Inflater inflater_;
};

} // namespace vek
