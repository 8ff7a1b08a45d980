#include "night_writer.h"

#include "archiver_error.h"
#include "compression.h"
#include "crash_hook.h"
#include "dos_error.h"
#include "dos_name.h"
#include "entry_name.h"
#include "progress.h"
#include "replacement_archive.h"
#include "terminal.h"
#include "zip_format.h"

#include <algorithm>
#include <cassert>

namespace vek {
NightWriter::NightWriter(const ArchiveSite& site, const SourceFiles& files,
                         const std::vector<Planned>& planned, OldIndex old, NightLayout layout,
                         std::optional<ArchiveBytes> old_bytes, AheadDeflation ahead,
                         Strength strength)
    : site_(site), shown_(site.shown()), files_(files), planned_(planned), old_(std::move(old)),
      layout_(std::move(layout)), strength_(strength), old_bytes_(std::move(old_bytes)),
      copies_(layout_.way == WriteWay::anew, shown_), deflation_(std::move(ahead), strength) {
    // The layout was made from this index and this plan; only an entry
    // extended goes on from old deflate data.
    assert(layout_.kept <= old_.entries.size());
    assert(std::all_of(layout_.items.begin(), layout_.items.end(), [&](const LaidItem& laid) {
        return (laid.entry || laid.file) && (!laid.entry || *laid.entry < old_.entries.size()) &&
               (!laid.file || *laid.file < files_.size()) &&
               (!laid.continued || (laid.entry && laid.file));
    }));
    // An entry extended goes on from its old content, read straight from
    // where the index says it is.
    assert(old_bytes_ ||
           std::none_of(layout_.items.begin(), layout_.items.end(),
                        [](const LaidItem& laid) { return laid.file && laid.entry; }));
    // The entries in front stay where they are, as they were checked; then
    // each entry of the layout, copied or with its new content.
    items_.reserve(layout_.items.size());
    for (const LaidItem& laid : layout_.items)
        items_.push_back(laid.file ? new_item(laid) : copy_item(*laid.entry));
    // The night's own bytes start deflating at once, while the note is
    // written; content read from the saved tail waits for the rollback
    // record.
    if (!layout_.reads_saved_tail)
        deflation_.start(items_, files_);
    else
        deflation_.drop();
}

std::optional<CheckedRecord> NightWriter::write() {
    if (layout_.way == WriteWay::in_place)
        return write_in_place();
    write_anew();
    return std::nullopt;
}

// An old entry copied as it is stored. One written over in a day's tail is
// read back with the night's; a rewrite's copies are checked as they go.
Item NightWriter::copy_item(std::size_t entry) const {
    const EntryInfo& info = old_.entries[entry];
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
Item NightWriter::new_item(const LaidItem& laid) {
    const std::optional<std::size_t>& entry = laid.entry;
    const Planned& planned = planned_[*laid.file];
    const SourceFile& file = *files_[*laid.file];
    Item item;
    item.name = entry ? old_.entries[*entry].name : file.name;
    item.dos_date = file.dos_date;
    item.check = true;
    item.label.permissions = file.permissions;
    item.label.utf8_name = is_utf8_beyond_ascii(file.name);
    OldContentOpener opener;
    if (entry) {
        // The entry's name, and what it says of it, stay as they were.
        const EntryInfo& old = old_.entries[*entry];
        item.label.comment = old.comment.text();
        item.label.utf8_name = (old.flag & zip::flag_utf8_name) != 0;
        item.extends = true;
        item.from_crc = planned.from_crc;
        if (laid.continued) {
            item.continues = *entry;
            item.continued_block = *laid.continued;
        } else if (layout_.way == WriteWay::in_place) {
            opener = [this, i = *entry] {
                const EntryInfo& info = old_.entries[i];
                return std::make_unique<StoredContent>(*saved_, info, info.local_offset, shown_);
            };
        } else {
            opener = [this, i = *entry] {
                const EntryInfo& info = old_.entries[i];
                return std::make_unique<StoredContent>(*old_bytes_, info, info.local_offset,
                                                       shown_);
            };
        }
    }
    const std::uint64_t old_size = entry ? old_.entries[*entry].size : 0;
    item.content =
        std::make_unique<Content>(file, std::move(opener), old_size, entry ? planned.from : 0);
    return item;
}

// The archive is read by no one whom a file it is about to hold keeps out,
// before a byte of that file reaches it. A night that fails leaves it so.
void NightWriter::narrow_to_night(ArchiveFile& file) const {
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (planned_[i].action == Action::skip)
            continue;
        File night_file = files_[i]->open();
        doing("cannot write " + shown_, [&] { file.file().narrow_permissions_to(night_file); });
    }
}

// The index records of the entries that stay, as they are: where they lie,
// within the archive as it stands.
KeptIndex NightWriter::kept_index(const ArchiveFile& file) const {
    const KeptIndex kept{old_.offset, layout_.kept_index, layout_.kept};
    const std::uint64_t length = doing("cannot read " + shown_, [&] { return file.length(); });
    if (old_.offset > length || length - old_.offset < kept.length || layout_.start > length ||
        old_.offset < layout_.start)
        throw ArchiverError("the index of " + shown_ + " is damaged");
    return kept;
}

// The night written behind the entries that stay, over the old index or a
// day's tail. What it writes over is saved in the rollback record first; a
// tail's entries, and the index records kept, are read from there while
// their place is written.
std::optional<CheckedRecord> NightWriter::write_in_place() {
    ArchiveFile file = site_.open(ArchiveFile::Mode::update);
    narrow_to_night(file);
    const KeptIndex kept = kept_index(file);
    RollbackGuard rollback(site_, file.file(), layout_.start);
    reached("rollback-record-written");
    std::optional<CheckedRecord> proven;
    ZipWriter writer(file, layout_.start, kept, shown_);
    file.allow_writes_from(layout_.start);
    try {
        saved_.emplace(rollback.saved(), rollback.record(), shown_);
        if (layout_.kept < old_.entries.size())
            file.skip_unchanged_against(&*saved_);
        // What is inflated from the saved tail deflates only once it is saved.
        assert(!layout_.reads_saved_tail || (saved_ && !deflation_.started()));
        if (!deflation_.started())
            deflation_.start(items_, files_);
        write_items(writer);
        note_written();
        reached("index-about-to-be-written");
        writer.finish(old_.comment, true, &*saved_);
        reached("index-written");
        // Nothing in front of where writing began was written.
        proven = verify(site_.name(), layout_.kept);
    } catch (...) {
        writer.abandon();
        deflation_.stop();
        file.skip_unchanged_against(nullptr);
        saved_.reset();
        rollback.restore_after_current();
    }
    file.skip_unchanged_against(nullptr);
    saved_.reset();
    rollback.commit();
    reached("rollback-record-removed");
    return proven;
}

void NightWriter::write_anew() {
    ReplacementArchive replacement(site_);
    ArchiveFile& file = replacement.file();
    narrow_to_night(file);
    ZipWriter writer(file, shown_);
    try {
        copy_front(writer);
        write_items(writer);
        note_written();
        reached("index-about-to-be-written");
        writer.finish(old_.comment, false);
        reached("index-written");
        // On disk while it is read back; both are done before it replaces
        // the old archive.
        replacement.start_flush();
        // Only a night that extends copies, from the old archive.
        if (old_bytes_) {
            check_front(file.file());
            copies_.check_written(file.file(), *old_bytes_);
        }
    } catch (...) {
        // A damaged entry copied before what failed is the fault, as it
        // would have been found first.
        if (old_bytes_)
            copies_.find_damaged(*old_bytes_);
        throw;
    }
    verify(site_.new_name(), 0);
    old_bytes_.reset();
    replacement.commit();
    reached("archive-renamed");
}

// What stands in front of the old archive's first entry (a
// self-extractor's program), which a rewrite keeps; nothing without an old
// archive.
std::uint64_t NightWriter::front_length() const {
    if (!old_bytes_)
        return 0;
    std::uint64_t first = old_.offset;
    for (const EntryInfo& entry : old_.entries)
        first = std::min(first, entry.local_offset);
    return first;
}

void NightWriter::copy_front(ZipWriter& writer) const {
    const std::uint64_t length = front_length();
    std::vector<std::uint8_t> part;
    for (std::uint64_t at = 0; at < length; at += part.size()) {
        part.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length - at, 1 << 20)));
        old_bytes_->read(at, part);
        writer.write_front(part);
    }
}

// Nothing checks those bytes but this: they come back as they were.
void NightWriter::check_front(const File& written) const {
    const std::uint64_t length = front_length();
    std::vector<std::uint8_t> old_part, new_part;
    for (std::uint64_t at = 0; at < length; at += old_part.size()) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(length - at, 1 << 20));
        old_part.resize(size);
        new_part.resize(size);
        old_bytes_->read(at, old_part);
        read_exactly_at(written, new_part.data(), size, at, shown_);
        if (old_part != new_part)
            throw ArchiverError("the new " + shown_ +
                                " did not read back as written (the bytes in front of its "
                                "first entry)");
    }
}

void NightWriter::write_items(ZipWriter& writer) {
    Progress progress(terminal::is_terminal(1));
    std::uint64_t written = 0; // of the entry's new content
    bool first_entry_written = false;
    auto entry_done = [&] {
        if (!first_entry_written) {
            first_entry_written = true;
            reached("entry-written");
        }
    };
    while (std::optional<DeflateQueue::Piece> piece = deflation_.queue().next()) {
        Item& item = items_[piece->item];
        if (item.copy_of) {
            copies_.copy(writer, old_source(), old_.entries[*item.copy_of]);
            entry_done();
            continue;
        }
        if (piece->first) {
            written = 0;
            progress.begin((item.extends ? "Extending " : "Adding ") +
                               printable_name(item.content->file().name),
                           item.content->size());
            begin_new_entry(writer, item);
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

// Where old entries are read from: the saved tail in place, the old
// archive in a rewrite.
const ByteSource& NightWriter::old_source() const {
    return saved_ ? static_cast<const ByteSource&>(*saved_) : *old_bytes_;
}

// A new entry's headers; one that goes on from an old entry's deflate data
// gets those first, and their joint, then the new.
void NightWriter::begin_new_entry(ZipWriter& writer, Item& item) {
    const std::uint64_t size = item.content->size();
    const std::uint64_t bound = deflated_size_bound(size, deflation_.queue().piece_length());
    item.size = 0;
    item.crc = 0;
    item.content_crc = 0;
    if (!item.continues) {
        writer.begin_entry(item.name, item.dos_date, item.label, size, bound, strength_);
        return;
    }
    const EntryInfo& info = old_.entries[*item.continues];
    writer.begin_entry(item.name, item.dos_date, item.label, info.size + size,
                       info.compressed_size + 5 + bound, strength_);
    StoredEntry stored(old_source(), info, info.local_offset, shown_);
    write_continuable(
        item.continued_block, [&](std::span<std::uint8_t> buffer) { stored.read_stored(buffer); },
        [&](std::span<const std::uint8_t> buffer) { writer.write(buffer); });
    item.size = info.size;
    item.crc = info.crc;
}

// Sizes and CRCs of new content are known once it is written.
void NightWriter::note_written() {
    expected_.reserve(items_.size());
    for (const Item& item : items_)
        expected_.push_back(Expected{item.name, item.size, item.crc, item.check});
}

// The archive as written, read back: the first `unchanged` entries as the
// old index held them, then the index as expected, and every new or changed
// entry inflated whole against its CRC and size. The old index is done with
// once the new one is written: the entries are read back into its memory,
// the unchanged ones compared where they are, so that no second index is
// held.
std::optional<CheckedRecord> NightWriter::verify(const std::string& name, std::size_t unchanged) {
    auto failed = [&](const std::string& why) {
        return ArchiverError("the new " + shown_ + " did not read back as written (" + why + ")");
    };
    std::optional<std::string> wrong;
    std::optional<CheckedRecord> proven;
    try {
        ZipReader reader(site_.directory(), name, shown_,
                         {.entries = std::move(old_.entries), .unchanged = unchanged});
        wrong = first_mismatch(reader, unchanged, expected_);
        proven = reader.record_of_check();
    } catch (const ArchiverError& error) {
        throw failed(error.what());
    }
    if (wrong)
        throw failed(*wrong);
    return proven;
}

} // namespace vek
