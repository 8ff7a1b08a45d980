// The entries of the archive being written: each an old entry copied as it
// is stored, or a content deflated anew, a file's alone or behind an old
// entry's; and what the archive as written must then hold.
#pragma once

#include "compression.h"
#include "deflate_queue.h"
#include "entry_info.h"
#include "file_record.h"
#include "source_files.h"
#include "stored_entry.h"
#include "zip_reader.h"
#include "zip_writer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vek {

// An old entry's content, inflated, read front to back.
class OldContent {
  public:
    virtual ~OldContent() = default;
    // All of `buffer`, or fails as damaged. Throws ArchiverError.
    virtual void read_exactly(std::span<std::uint8_t> buffer) = 0;
    // Checks that nothing follows and that the CRC matches. Throws ArchiverError.
    virtual void finish() = 0;
};
using OldContentOpener = std::function<std::unique_ptr<OldContent>()>;

// An entry read straight from the old archive's bytes, or from those of its
// tail that the rollback record saved.
class StoredContent : public OldContent {
  public:
    StoredContent(const ByteSource& source, const EntryInfo& info, std::uint64_t local_offset,
                  const std::string& shown)
        : entry_(source, info, local_offset, shown) {}
    void read_exactly(std::span<std::uint8_t> buffer) override {
        while (!buffer.empty()) {
            std::size_t got = entry_.read(buffer);
            if (got == 0)
                entry_.fail_damaged();
            buffer = buffer.subspan(got);
        }
    }
    void finish() override {
        std::uint8_t extra;
        if (entry_.read(std::span(&extra, 1)) != 0)
            entry_.fail_damaged();
    }

  private:
    StoredEntry entry_;
};

// What an entry holds: an old entry's content (inflated) followed by a
// file's, read in order.
class Content : public ContentSource {
  public:
    // Without `old`, the file's content alone.
    Content(const SourceFile& file, OldContentOpener old, std::uint64_t old_size,
            std::uint64_t file_from)
        : file_(file), old_(std::move(old)), old_size_(old_ ? old_size : 0), file_from_(file_from) {
    }

    std::uint64_t size() const override {
        return old_size_ + static_cast<std::uint64_t>(file_.identity.size) - file_from_;
    }

    void read_exactly(std::span<std::uint8_t> buffer) override;

    // Whether it is `file`'s content, whole and alone.
    bool is_whole(const SourceFile& file) const {
        return &file_ == &file && old_size_ == 0 && file_from_ == 0;
    }
    // Whether an old entry's content comes first.
    bool has_old() const { return old_size_ > 0; }
    // The CRC of the file's bytes read so far, where an old content came first.
    std::uint32_t file_crc() const { return file_crc_; }
    const SourceFile& file() const { return file_; }
    // Where in the file its bytes begin.
    std::uint64_t file_from() const { return file_from_; }

  private:
    const SourceFile& file_;
    OldContentOpener old_;
    std::uint64_t old_size_;
    std::uint64_t file_from_;
    std::unique_ptr<OldContent> reader_;
    File handle_;
    std::uint64_t done_ = 0;
    std::uint32_t file_crc_ = 0;
};

// One entry of the archive being written: an old entry copied as it is
// stored, or a content deflated anew.
struct Item {
    std::optional<std::size_t> copy_of; // index in the old archive
    std::string name;
    std::uint32_t dos_date = 0;
    EntryLabel label; // of a new content: an extended entry keeps its comment
    std::unique_ptr<Content> content;
    bool extends = false; // the content goes on from an old entry's
    // An old entry whose deflate data this one's goes on from, as stored:
    // only the file's new bytes are deflated.
    std::optional<std::size_t> continues;
    FinalBlock continued_block;
    // The CRC of the file's bytes before `content->file_from()`, which the
    // entry already holds.
    std::uint32_t from_crc = 0;
    // Known once written (or, for a copy, from the old index).
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    std::uint32_t content_crc = 0; // of `content` alone, once written
    bool check = false;            // read back whole before anything is deleted

    // The record of the file that the entry ends with, once written.
    FileRecord file_record() const {
        const SourceFile& file = content->file();
        const std::uint64_t from = content->file_from();
        const std::uint64_t length = static_cast<std::uint64_t>(file.identity.size) - from;
        const std::uint32_t part = content->has_old() ? content->file_crc() : content_crc;
        const std::uint32_t crc = from > 0 ? crc32_join(from_crc, part, length) : part;
        return FileRecord::of(file.identity, static_cast<std::uint64_t>(file.identity.size), crc);
    }
};

struct Expected {
    std::string name;
    std::uint64_t size;
    std::uint32_t crc;
    bool check;
};

// Which of the entries of the archive `reader` reads is not as expected
// ("entry count" when their number is not): the first `unchanged` as the
// reader knew them before, then each as `expected` says, by its index, and
// every entry to check inflated whole against its CRC and size. Nothing
// when all are. Throws ArchiverError when the archive does not read.
std::optional<std::string> first_mismatch(ZipReader& reader, std::size_t unchanged,
                                          const std::vector<Expected>& expected);

} // namespace vek
