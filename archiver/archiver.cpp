#include "archiver.h"

#include "archive_file.h"
#include "archive_site.h"
#include "archiver_error.h"
#include "compression.h"
#include "deflate_queue.h"
#include "dos_error.h"
#include "dos_file.h"
#include "dos_name.h"
#include "error_lines.h"
#include "file_record.h"
#include "index_check.h"
#include "night_layout.h"
#include "night_plan.h"
#include "packed_note.h"
#include "progress.h"
#include "replacement_archive.h"
#include "rollback.h"
#include "source_files.h"
#include "stored_entry.h"
#include "terminal.h"
#include "warning.h"
#include "zip_format.h"
#include "zip_reader.h"
#include "zip_writer.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>

namespace vek {
namespace {

ArchiverCrashHook crash_hook = nullptr;

void reached(const char* point) {
    if (crash_hook)
        crash_hook(point);
}

constexpr const char* usage = "usage: pkzip [-ex] [-m] ARCHIVE PATTERN...";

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

    void read_exactly(std::span<std::uint8_t> buffer) override {
        if (done_ < old_size_) {
            if (!reader_)
                reader_ = old_();
            std::size_t part =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), old_size_ - done_));
            reader_->read_exactly(buffer.subspan(0, part));
            done_ += part;
            buffer = buffer.subspan(part);
            if (done_ == old_size_) {
                reader_->finish();
                reader_.reset();
            }
        }
        if (buffer.empty())
            return;
        std::uint64_t file_offset = done_ - old_size_ + file_from_;
        if (!handle_.is_open())
            handle_ = file_.open();
        read_exactly_at(handle_, buffer.data(), buffer.size(), file_offset, file_.name);
        if (old_size_ > 0)
            file_crc_ = crc32_of(buffer, file_crc_);
        done_ += buffer.size();
        if (done_ == size())
            handle_.close();
    }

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

// Which of the archive's entries is not as expected ("entry count" when
// their number is not): its index, and every entry to check inflated whole
// against its CRC and size. Nothing when all are. Throws ArchiverError when
// the archive does not read. `unchanged`: the entries in front that the
// night did not write, as they were checked; `room`, storage for the entries.
std::optional<std::string> first_mismatch(const Directory& directory, const std::string& name,
                                          const std::string& shown,
                                          const std::vector<Expected>& expected,
                                          std::span<const EntryInfo> unchanged,
                                          std::vector<EntryInfo> room) {
    ZipReader reader(directory, name, shown, unchanged, std::move(room));
    if (reader.entries().size() != expected.size())
        return "entry count";
    std::vector<std::uint8_t> buffer(std::size_t{256} << 10);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const EntryInfo& entry = reader.entries()[i];
        const Expected& want = expected[i];
        if (entry.name != want.name || entry.size != want.size || entry.crc != want.crc)
            return want.name;
        if (!want.check)
            continue;
        reader.open_entry(i);
        std::uint64_t total = 0;
        std::uint32_t crc = 0;
        while (std::size_t got = reader.read(buffer)) {
            crc = crc32_of(std::span(buffer.data(), got), crc);
            total += got;
        }
        reader.close_entry();
        if (total != want.size || crc != want.crc)
            return want.name;
    }
    return std::nullopt;
}

class Archiver {
  public:
    explicit Archiver(ArchiverOptions options)
        : options_(std::move(options)), site_(options_.archive) {}
    int run();

  private:
    void recover();
    void read_old_index();
    void plan();
    void tell_plan() const;
    void leave_opaque_entries();
    void lay_out();
    Item copy_item(std::size_t entry) const;
    Item new_item(std::size_t file, std::optional<std::size_t> entry);
    std::optional<NightNote> note_packed() const;
    void deflate_ahead();
    bool ahead_fits() const;
    void drop_ahead();
    void start_deflating();
    void write_night();
    void narrow_to_night(ArchiveFile& file) const;
    std::vector<std::uint8_t> read_kept_index(const ArchiveFile& file) const;
    void write_in_place();
    std::optional<FinalBlock> continuation_of(const EntryInfo& entry) const;
    void write_anew();
    void check_copies(const ArchiveFile& file);
    void find_damaged_copy();
    void write_items(ZipWriter& writer);
    void note_written();
    void verify(const std::string& name, const std::vector<Expected>& expected,
                std::span<const EntryInfo> unchanged = {}, std::vector<EntryInfo> room = {});

    ArchiverOptions options_;
    ArchiveSite site_;
    const std::string& shown_ = site_.shown();
    std::vector<PackedFile> noted_; // what an earlier -m run stored and did not delete
    // The old archive's index as the check found it.
    std::vector<EntryInfo> old_entries_;
    std::uint64_t index_offset_ = 0;
    std::string old_comment_; // the archive's own, kept when it is added to
    SourceFiles files_;
    std::vector<Planned> planned_; // one for each file, in order
    NightLayout layout_;
    std::vector<Item> items_;
    std::vector<Expected> expected_;
    int level_ = 6;
    std::vector<std::unique_ptr<Content>> ahead_; // the files whole, deflating ahead
    std::optional<DeflateQueue> queue_;
    std::optional<SavedTail> saved_;        // the old tail, in a same-day night
    std::optional<ArchiveBytes> old_bytes_; // the old archive, where entries are extended
    bool content_from_saved_tail_ = false;
    StoredCheck check_;
    // A rewrite's copies left to be checked in the new archive.
    std::vector<StoredAt> unchecked_;
};

// A run that stopped half-way leaves the archive to be put back first.
void Archiver::recover() {
    if (std::optional<RollbackRecord> record =
            read_rollback_record(site_.directory(), site_.record_name(), shown_)) {
        if (site_.archive_exists()) {
            restore_archive(site_.directory(), site_.name(), site_.record_name(), *record, shown_);
            warn("Restored " + shown_ + " as it was before an interrupted run");
        }
        remove_durably(site_.directory(), site_.record_name(), shown_);
        site_.look();
    }
    if (site_.directory().status(site_.new_name()).kind != EntryKind::missing)
        remove_durably(site_.directory(), site_.new_name(), shown_);
    // A record that was being written when the run stopped is no record.
    const std::string passing = passing_record_name(site_.record_name());
    if (site_.directory().status(passing).kind != EntryKind::missing)
        remove_durably(site_.directory(), passing, shown_);
    noted_ = read_packed_note(site_.directory(), site_.note_name());
}

// Before the archive changes: what it will hold of each file, and what an
// earlier note says of the files still here, in case this run stops too.
// Without a note (a read-only directory, a full disk) the run goes on as
// it would have without one.
std::optional<NightNote> Archiver::note_packed() const {
    if (!options_.move)
        return std::nullopt;
    std::vector<PackedFile> files;
    for (const auto& file : files_) {
        const FileIdentity& identity = file->identity;
        for (const PackedFile& packed : noted_) {
            if (packed.device == identity.device && packed.inode == identity.inode)
                files.push_back(packed);
        }
        files.push_back(
            PackedFile{identity.device, identity.inode, static_cast<std::uint64_t>(identity.size)});
    }
    try {
        return std::optional<NightNote>(std::in_place, site_.directory(), site_.note_name(), noted_,
                                        files, shown_);
    } catch (const ArchiverError&) {
        return std::nullopt;
    }
}

// The old archive's index, checked; it is read from here on, the archive's
// bytes only where entries are extended.
void Archiver::read_old_index() {
    if (!site_.archive_exists())
        return;
    ZipReader old(site_.directory(), site_.name(), shown_);
    index_offset_ = old.index_offset();
    old_comment_ = old.comment();
    old_entries_ = old.take_entries();
}

void Archiver::plan() {
    std::vector<NightFile> files;
    for (const auto& file : files_)
        files.push_back(NightFile{file->name, file->identity});
    if (!site_.archive_exists()) {
        planned_.assign(files.size(), Planned{});
        return;
    }
    planned_ = plan_night(old_entries_, files, noted_, shown_);
    leave_opaque_entries();
    for (std::size_t i = 0; i < planned_.size(); ++i) {
        Planned& planned = planned_[i];
        if (planned.action == Action::extend && planned.from > 0 &&
            files_[i]->crc_of_start(planned.from) != planned.from_crc)
            planned.from = 0;
    }
}

void Archiver::tell_plan() const {
    static const char* const told[] = {"Adding %s\n", "%s is already stored\n", "Extending %s\n"};
    for (std::size_t i = 0; i < planned_.size(); ++i)
        std::printf(told[static_cast<int>(planned_[i].action)],
                    printable_name(files_[i]->name).c_str());
}

// A file whose entry this program cannot read is not packed: its bytes
// would have to join content that cannot be read. It stays, with a line.
// Pieces deflated ahead go first, as they read the files.
void Archiver::leave_opaque_entries() {
    auto opaque_extend = [&](const Planned& planned) {
        return planned.action == Action::extend && is_opaque(old_entries_[planned.entry]);
    };
    if (std::none_of(planned_.begin(), planned_.end(), opaque_extend))
        return;
    drop_ahead();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < planned_.size(); ++i) {
        if (opaque_extend(planned_[i])) {
            warn("Skipped " + printable_name(files_[i]->name) + ": its entry in " +
                 printable_name(shown_) + " is encrypted or of a method this program cannot read");
            continue;
        }
        planned_[kept] = planned_[i];
        files_[kept] = std::move(files_[i]);
        ++kept;
    }
    planned_.resize(kept);
    files_.resize(kept);
}

// A small night's files start deflating whole, in their order, as soon as
// they are found, while the archive's index is read and checked: that is
// what most nights store, and the pieces are kept when the plan agrees.
// A larger night waits for the plan, as pieces it does not keep would be
// waited for in vain.
void Archiver::deflate_ahead() {
    constexpr std::uint64_t ahead_limit = std::uint64_t{2} << 20;
    std::uint64_t total = 0;
    for (const auto& file : files_)
        total += static_cast<std::uint64_t>(file->identity.size);
    if (total > ahead_limit)
        return;
    std::vector<ContentSource*> contents;
    for (const auto& file : files_) {
        ahead_.push_back(std::make_unique<Content>(*file, OldContentOpener(), 0, 0));
        contents.push_back(ahead_.back().get());
    }
    try {
        queue_.emplace(std::move(contents), level_);
    } catch (const std::exception&) {
        // Told where the night reads the file, after what the archive has to tell.
        drop_ahead();
    }
}

// Pieces deflated ahead that the night does not store: waited for, and the
// files let go before anything deletes them.
void Archiver::drop_ahead() {
    queue_.reset();
    ahead_.clear();
}

// Whether the night's new contents are the files whole, in their order.
bool Archiver::ahead_fits() const {
    std::size_t file = 0;
    for (const Item& item : items_) {
        if (item.copy_of)
            continue;
        if (file == files_.size() || !item.content->is_whole(*files_[file]))
            return false;
        ++file;
    }
    return file == files_.size();
}

// The first pieces start deflating as soon as the night's contents are
// known, while the rollback record is written.
void Archiver::start_deflating() {
    if (queue_ && ahead_fits()) {
        std::vector<bool> copied;
        for (const Item& item : items_)
            copied.push_back(item.copy_of.has_value());
        queue_->place(copied);
        return;
    }
    drop_ahead();
    std::vector<ContentSource*> contents;
    for (Item& item : items_)
        contents.push_back(item.copy_of ? nullptr : item.content.get());
    queue_.emplace(std::move(contents), level_);
}

void Archiver::write_items(ZipWriter& writer) {
    Progress progress(terminal::is_terminal(1));
    std::uint64_t written = 0; // of the entry's new content
    bool first_entry_written = false;
    auto entry_done = [&] {
        if (!first_entry_written) {
            first_entry_written = true;
            reached("entry-written");
        }
    };
    while (std::optional<DeflateQueue::Piece> piece = queue_->next()) {
        Item& item = items_[piece->item];
        if (item.copy_of) {
            const EntryInfo& info = old_entries_[*item.copy_of];
            const ByteSource& source =
                saved_ ? static_cast<const ByteSource&>(*saved_) : *old_bytes_;
            StoredEntry stored(source, info, info.local_offset, shown_);
            // Checked as it passes where the copy replaces the only good
            // bytes, over an archive's tail. A rewrite writes over nothing:
            // its small copies are checked once written, read back on
            // several threads, before the new archive replaces the old one.
            check_.begin(info);
            const bool rewrite = layout_.way == WriteWay::anew;
            bool unchecked = false;
            const std::uint64_t copied =
                writer.copy_stored(info, stored.local_extra(), [&](std::span<std::uint8_t> buffer) {
                    stored.read_stored(buffer);
                    if (rewrite && !unchecked && checked_whole(info, buffer))
                        unchecked = true;
                    else if (!check_.feed(buffer))
                        stored.fail_damaged();
                });
            if (unchecked)
                unchecked_.push_back(StoredAt{&info, copied, std::nullopt});
            else if (!check_.finish())
                stored.fail_damaged();
            else if (rewrite && is_opaque(info))
                unchecked_.push_back(StoredAt{&info, copied, check_.raw_crc()});
            entry_done();
            continue;
        }
        if (piece->first) {
            const std::uint64_t size = item.content->size();
            written = 0;
            progress.begin((item.extends ? "Extending " : "Adding ") +
                               printable_name(item.content->file().name),
                           size);
            std::uint64_t bound = deflated_size_bound(size, queue_->piece_length());
            item.size = 0;
            item.crc = 0;
            item.content_crc = 0;
            if (!item.continues) {
                writer.begin_entry(item.name, item.dos_date, size, bound, options_.maximum);
            } else {
                const EntryInfo& info = old_entries_[*item.continues];
                // The old deflate data, its joint, then the new.
                writer.begin_entry(item.name, item.dos_date, info.size + size,
                                   info.compressed_size + 5 + bound, options_.maximum);
                const ByteSource& source =
                    saved_ ? static_cast<const ByteSource&>(*saved_) : *old_bytes_;
                StoredEntry stored(source, info, info.local_offset, shown_);
                write_continuable(
                    item.continued_block,
                    [&](std::span<std::uint8_t> buffer) { stored.read_stored(buffer); },
                    [&](std::span<const std::uint8_t> buffer) { writer.write(buffer); });
                item.size = info.size;
                item.crc = info.crc;
            }
        }
        writer.write(piece->deflated.data);
        item.crc = crc32_join(item.crc, piece->deflated.crc, piece->deflated.size);
        item.content_crc = crc32_join(item.content_crc, piece->deflated.crc, piece->deflated.size);
        item.size += piece->deflated.size;
        written += piece->deflated.size;
        progress.advance(written);
        if (piece->last) {
            writer.end_entry(item.size, item.crc, file_record_block(item.file_record()));
            progress.end();
            entry_done();
        }
    }
}

// The archive as written, read back: the index as expected, and every new or
// changed entry inflated whole against its CRC and size.
void Archiver::verify(const std::string& name, const std::vector<Expected>& expected,
                      std::span<const EntryInfo> unchanged, std::vector<EntryInfo> room) {
    auto failed = [&](const std::string& why) {
        return ArchiverError("the new " + shown_ + " did not read back as written (" + why + ")");
    };
    std::optional<std::string> wrong;
    try {
        wrong =
            first_mismatch(site_.directory(), name, shown_, expected, unchanged, std::move(room));
    } catch (const ArchiverError& error) {
        throw failed(error.what());
    }
    if (wrong)
        throw failed(*wrong);
}

// Sizes and CRCs of new content are known once it is written.
void Archiver::note_written() {
    for (const Item& item : items_)
        expected_.push_back(Expected{item.name, item.size, item.crc, item.check});
}

// The archive is read by no one whom a file it is about to hold keeps out,
// before a byte of that file reaches it. A night that fails leaves it so.
void Archiver::narrow_to_night(ArchiveFile& file) const {
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (planned_[i].action == Action::skip)
            continue;
        try {
            file.file().narrow_permissions_to(files_[i]->open());
        } catch (const DosError& error) {
            throw ArchiverError("cannot write " + shown_ + ": " + error.what());
        }
    }
}

// The index records of the entries that stay, as they are.
std::vector<std::uint8_t> Archiver::read_kept_index(const ArchiveFile& file) const {
    std::vector<std::uint8_t> kept(static_cast<std::size_t>(layout_.kept_index));
    try {
        const std::uint64_t length = file.length();
        if (index_offset_ > length || length - index_offset_ < kept.size() ||
            layout_.start > length)
            throw ArchiverError("the index of " + shown_ + " is damaged");
        read_exactly_at(file.file(), kept.data(), kept.size(), index_offset_, shown_);
    } catch (const DosError& error) {
        throw ArchiverError("cannot read " + shown_ + ": " + error.what());
    }
    return kept;
}

// The night written behind the entries that stay, over the old index or a
// day's tail. What it writes over is saved in the rollback record first; a
// tail's entries are read from there while their place is written.
void Archiver::write_in_place() {
    ArchiveFile file = site_.open(ArchiveFile::Mode::update);
    narrow_to_night(file);
    std::vector<std::uint8_t> kept_index = read_kept_index(file);
    RollbackGuard rollback(site_, file.file(), layout_.start);
    reached("rollback-record-written");
    ZipWriter writer(file, layout_.start, std::move(kept_index), layout_.kept, shown_);
    file.allow_writes_from(layout_.start);
    try {
        if (layout_.kept < old_entries_.size()) {
            saved_.emplace(site_.directory(), site_.record_name(), rollback.record(), shown_);
            file.skip_unchanged_against(&*saved_);
        }
        if (!queue_)
            start_deflating();
        write_items(writer);
        note_written();
        reached("index-about-to-be-written");
        writer.finish(old_comment_);
        reached("index-written");
        // Nothing in front of where writing began was written.
        verify(site_.name(), expected_, std::span(old_entries_).first(layout_.kept));
    } catch (const ArchiverError& error) {
        writer.abandon();
        queue_.reset();
        file.skip_unchanged_against(nullptr);
        saved_.reset();
        throw rollback.restore_after(error);
    }
    file.skip_unchanged_against(nullptr);
    saved_.reset();
    rollback.commit();
    reached("rollback-record-removed");
}

// Where an old entry's deflate data ends, so that a night's new bytes can
// follow it as they are deflated; nothing for an entry stored otherwise.
std::optional<FinalBlock> Archiver::continuation_of(const EntryInfo& entry) const {
    if (!old_bytes_ || entry.method != 8 || (entry.flag & zip::flag_encrypted) ||
        entry.compressed_size == 0)
        return std::nullopt;
    StoredEntry stored(*old_bytes_, entry, entry.local_offset, shown_);
    return find_final_block(entry.compressed_size,
                            [&](std::span<std::uint8_t> buffer) { stored.read_stored(buffer); });
}

void Archiver::write_anew() {
    ReplacementArchive replacement(site_);
    ArchiveFile& file = replacement.file();
    narrow_to_night(file);
    ZipWriter writer(file, shown_);
    try {
        write_items(writer);
        note_written();
        reached("index-about-to-be-written");
        writer.finish(old_comment_, false);
        reached("index-written");
        // On disk while it is read back; both are done before it replaces
        // the old archive.
        replacement.start_flush();
        check_copies(file);
    } catch (...) {
        // A damaged entry copied before what failed is the fault, as it
        // would have been found first.
        find_damaged_copy();
        throw;
    }
    // The old index is done with once the new one is written; its entries'
    // memory holds the new ones as they are read back.
    verify(site_.new_name(), expected_, {}, std::move(old_entries_));
    old_bytes_.reset();
    replacement.commit();
    reached("archive-renamed");
}

// The copies left unchecked, read back from the new archive: one that does
// not inflate whole to its size and CRC is a damaged entry of the old
// archive, or else a copy that did not reach the file as it was written.
void Archiver::check_copies(const ArchiveFile& file) {
    if (std::optional<std::size_t> first = first_not_inflating(file.file(), unchecked_, shown_)) {
        find_damaged_copy();
        throw ArchiverError("the new " + shown_ + " did not read back as written (" +
                            unchecked_[*first].entry->name + ")");
    }
}

// The copies left unchecked, checked in the old archive, in their order:
// throws for the first that is damaged there.
void Archiver::find_damaged_copy() {
    std::vector<std::uint8_t> buffer;
    for (const StoredAt& copy : unchecked_) {
        const EntryInfo& info = *copy.entry;
        StoredEntry stored(*old_bytes_, info, info.local_offset, shown_);
        buffer.resize(static_cast<std::size_t>(info.compressed_size));
        stored.read_stored(buffer);
        check_.begin(info);
        if (!check_.feed(buffer) || !check_.finish() ||
            (copy.raw_crc && check_.raw_crc() != *copy.raw_crc))
            stored.fail_damaged();
    }
}

// The entries in front stay where they are, as they were checked; then
// each entry of the layout, copied or with its new content.
void Archiver::lay_out() {
    std::optional<OldArchive> old;
    if (site_.archive_exists())
        old.emplace(OldArchive{old_entries_, index_offset_,
                               static_cast<std::uint64_t>(site_.identity().size)});
    layout_ = lay_out_night(old, planned_);
    // An entry extended goes on from its old content, read straight from
    // where the index says it is.
    const bool extends = std::any_of(planned_.begin(), planned_.end(), [](const Planned& planned) {
        return planned.action == Action::extend;
    });
    if (extends)
        old_bytes_.emplace(site_.directory(), site_.name(), shown_);
    items_.reserve(layout_.items.size());
    expected_.reserve(layout_.kept + layout_.items.size());
    for (std::size_t i = 0; i < layout_.kept; ++i) {
        const EntryInfo& entry = old_entries_[i];
        expected_.push_back(Expected{entry.name, entry.size, entry.crc, false});
    }
    for (const LaidItem& laid : layout_.items)
        items_.push_back(laid.file ? new_item(*laid.file, laid.entry) : copy_item(*laid.entry));
}

// An old entry copied as it is stored. One written over in a day's tail is
// read back with the night's; a rewrite's copies are checked as they go.
Item Archiver::copy_item(std::size_t entry) const {
    const EntryInfo& info = old_entries_[entry];
    Item item;
    item.copy_of = entry;
    item.name = info.name;
    item.dos_date = info.dos_date;
    item.size = info.size;
    item.crc = info.crc;
    item.check = layout_.way == WriteWay::in_place;
    return item;
}

// A night's file, alone or behind the content of the old entry it extends:
// the old deflate data go on where they can, or else the old content is
// inflated, from the saved tail in place or the old archive in a rewrite.
Item Archiver::new_item(std::size_t file_index, std::optional<std::size_t> entry) {
    const Planned& planned = planned_[file_index];
    const SourceFile& file = *files_[file_index];
    Item item;
    item.name = entry ? old_entries_[*entry].name : file.name;
    item.dos_date = file.dos_date;
    item.check = true;
    OldContentOpener opener;
    if (entry) {
        item.extends = true;
        item.from_crc = planned.from_crc;
        if (std::optional<FinalBlock> block = continuation_of(old_entries_[*entry])) {
            item.continues = *entry;
            item.continued_block = *block;
        } else if (layout_.way == WriteWay::in_place) {
            content_from_saved_tail_ = true;
            opener = [this, i = *entry] {
                const EntryInfo& info = old_entries_[i];
                return std::make_unique<StoredContent>(*saved_, info, info.local_offset, shown_);
            };
        } else {
            opener = [this, i = *entry] {
                const EntryInfo& info = old_entries_[i];
                return std::make_unique<StoredContent>(*old_bytes_, info, info.local_offset,
                                                       shown_);
            };
        }
    }
    const std::uint64_t old_size = entry ? old_entries_[*entry].size : 0;
    item.content =
        std::make_unique<Content>(file, std::move(opener), old_size, entry ? planned.from : 0);
    return item;
}

// The night's own bytes start deflating at once, while the note is written;
// content read from the saved tail waits for the rollback record.
void Archiver::write_night() {
    if (!content_from_saved_tail_)
        start_deflating();
    else
        drop_ahead();
    std::optional<NightNote> note = note_packed();
    if (layout_.way == WriteWay::in_place)
        write_in_place();
    else
        write_anew();
    if (note)
        note->keep();
}

int Archiver::run() {
    level_ = deflate_level(options_.maximum);
    recover();
    files_ = find_source_files(options_.patterns, site_, noted_);
    deflate_ahead();
    read_old_index();
    plan();
    tell_plan();
    const bool anything = std::any_of(planned_.begin(), planned_.end(), [](const Planned& planned) {
        return planned.action != Action::skip;
    });
    if (anything) {
        lay_out();
        write_night();
    } else if (std::optional<NightNote> note = note_packed()) {
        note->keep();
    }
    drop_ahead();
    reached("archive-done");
    return options_.move ? delete_source_files(files_, site_) : 0;
}

} // namespace

std::optional<ArchiverOptions> parse_archiver_arguments(const std::vector<std::string>& arguments) {
    ArchiverOptions options;
    std::size_t i = 0;
    for (; i < arguments.size() && !arguments[i].empty() && arguments[i][0] == '-'; ++i) {
        if (equal_ignoring_case(arguments[i], "-ex"))
            options.maximum = true;
        else if (equal_ignoring_case(arguments[i], "-m"))
            options.move = true;
        else
            return std::nullopt;
    }
    if (arguments.size() < i + 2)
        return std::nullopt;
    options.archive = arguments[i];
    options.patterns.assign(arguments.begin() + static_cast<long>(i) + 1, arguments.end());
    return options;
}

int run_archiver(const std::vector<std::string>& arguments) {
    std::optional<ArchiverOptions> options = parse_archiver_arguments(arguments);
    if (!options) {
        write_error_lines(Gravity::error, usage);
        return 1;
    }
    try {
        return Archiver(std::move(*options)).run();
    } catch (const std::exception& error) {
        write_error_lines(Gravity::error, std::string("pkzip: ") + error.what());
        return 1;
    }
}

void set_archiver_crash_hook(ArchiverCrashHook hook) {
    crash_hook = hook;
}

} // namespace vek
