// Writing the zip container: entries copied as they are stored or deflated
// anew by the caller, and the headers and the index: an entry copied as
// stored goes from the old bytes to the file in one piece. The headers are
// laid out one way only, so an archive reads the same whichever night and
// whichever build wrote it.
#pragma once

#include "archive_file.h"
#include "byte_source.h"
#include "compression.h"
#include "entry_info.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vek {

// The DOS date and time of a moment, in local time: 1980 to 2107, two-second
// steps.
std::uint32_t dos_date_time(std::time_t moment);

// An extra field without its zip64 block, which the writer makes itself. Bytes
// that do not make a whole block are dropped.
std::vector<std::uint8_t> without_zip64(const std::vector<std::uint8_t>& extra);

// The end of an index of `entries` entries, `index_size` bytes long from
// `index_offset`, with the archive's `comment`: the classic end record, after
// the zip64 record and its locator when a value outgrows it.
std::vector<std::uint8_t> index_end(std::uint64_t entries, std::uint64_t index_size,
                                    std::uint64_t index_offset, const std::string& comment);

// What a new entry says of itself beside its content: its comment, whether
// its name is UTF-8, and the permissions of the file it holds where the
// system keeps them (the low twelve bits of a Unix mode). An entry with
// them is made on Unix, its mode in the high half of the external
// attributes; one without, on DOS, with the archive bit alone.
struct EntryLabel {
    std::string comment;
    bool utf8_name = false;
    std::optional<std::uint32_t> permissions;
};

// The index records of the entries an archive added to keeps, as they
// are: `length` bytes of `entries` records at `offset` of the old archive,
// read when the new index is written from where they were saved before the
// night wrote over them, so that no copy of a large index is held.
struct KeptIndex {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t entries = 0;
};

class ZipWriter {
  public:
    // A new, empty archive. Every failure throws ArchiverError; `shown`
    // names the archive in it.
    ZipWriter(ArchiveFile& file, const std::string& shown);
    // An archive added to: the new entries go from `from` on, over what
    // stood there (the old index, or a day's tail), behind the entries that
    // stay, whose index records `kept` are kept as they are.
    ZipWriter(ArchiveFile& file, std::uint64_t from, KeptIndex kept, const std::string& shown);
    // An archive not finished is abandoned: nothing more reaches the file.
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Bytes that stand in front of the first entry, as a self-extractor's
    // program does; only before any entry. Every offset written after them
    // counts from the file's start, as the readers of such an archive take
    // them.
    void write_front(std::span<const std::uint8_t> bytes);

    // An entry as `like` describes it, with its local extra field; its
    // stored bytes come from `read_stored`, front to back. Gives where in
    // the file they went.
    std::uint64_t copy_stored(const EntryInfo& like, const std::vector<std::uint8_t>& local_extra,
                              const std::function<void(std::span<std::uint8_t>)>& read_stored);

    // A new deflated entry of `size` bytes of content, whose deflate data
    // is at most `deflated_bound` bytes, deflated at `strength`, which its
    // records say. Its data follows with write(), then end_entry().
    void begin_entry(const std::string& name, std::uint32_t dos_date, const EntryLabel& label,
                     std::uint64_t size, std::uint64_t deflated_bound, Strength strength);
    void write(std::span<const std::uint8_t> data);
    // Ends the entry; `central_extra` joins its index record's extra field.
    void end_entry(std::uint64_t size, std::uint32_t crc,
                   std::span<const std::uint8_t> central_extra = {});

    // The index with the archive's `comment`, and the zip64 end when a
    // value outgrows the classic end record; the file is cut there and
    // flushed, but only when `durably`: a new archive's writer may flush it
    // while it reads it back. The kept records come first, from `saved`.
    void finish(const std::string& comment, bool durably = true, const ByteSource* saved = nullptr);

    // Leaves the file as it stands; nothing more is written.
    void abandon();

  private:
    [[noreturn]] void fail() const;
    void write_direct(std::span<const std::uint8_t> data);
    // What an entry's headers say before its data is written.
    struct EntryHeader {
        const std::string& name;
        std::uint32_t dos_date = 0;
        std::uint32_t internal_attributes = 0;
        std::uint32_t external_attributes = 0;
        std::vector<std::uint8_t> local_extra = {};
        std::vector<std::uint8_t> central_extra = {};
        const std::string& comment;
        int method = 0;
        int level = 0; // 0: the flag's level bits as given
        int version_made_by = 0;
        unsigned flag = 0;
        bool zip64 = false;
    };
    void open(EntryHeader header);
    // The entry's local header into header_, and its index record.
    void make_local_header(const EntryHeader& header);
    void make_index_record(const EntryHeader& header);
    // The index record's CRC, sizes and zip64 field, once the data is written.
    void complete_index_record(std::uint64_t size, std::uint32_t crc,
                               std::span<const std::uint8_t> central_extra);
    void add_to_index();
    // The CRC and sizes written over the local header's zeros.
    void patch_local_header(std::uint64_t size, std::uint32_t crc);

    ArchiveFile& file_;
    std::string shown_;
    std::vector<std::uint8_t> buffer_;

    // The entry being written, and the index of those written before it.
    void close_direct(std::uint64_t size, std::uint32_t crc,
                      std::span<const std::uint8_t> central_extra);
    bool done_ = false;
    struct Writing {
        std::uint64_t local_header = 0;   // where its local header begins
        std::uint64_t zip64_field = 0;    // its local zip64 field, 0 when it has none
        std::uint64_t stored = 0;         // bytes of its data written so far
        std::vector<std::uint8_t> record; // its index record, but the comment
        std::string comment;
    } writing_;
    std::vector<std::uint8_t> header_;
    KeptIndex kept_;
    // The new records in parts of at least a megabyte, each written as it is.
    std::vector<std::vector<std::uint8_t>> index_;
    std::uint64_t index_size_ = 0;
    std::uint64_t written_entries_ = 0;
};

} // namespace vek
