#include "archiver.h"

#include "archive_site.h"
#include "archiver_error.h"
#include "compression.h"
#include "crash_hook.h"
#include "deflation.h"
#include "dos_file.h"
#include "dos_name.h"
#include "error_lines.h"
#include "night_layout.h"
#include "night_plan.h"
#include "night_writer.h"
#include "old_ends.h"
#include "packed_note.h"
#include "rollback.h"
#include "source_files.h"
#include "stored_entry.h"
#include "warning.h"
#include "zip_reader.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace vek {
namespace {

constexpr const char* usage = "usage: pkzip [-ex] [-m] ARCHIVE PATTERN...";

// One night of pkzip, step by step: the archive's site, recovery from a
// stopped run, the files, the old index, the plan, the layout, the writing
// and reading back, and the deletion.
class Archiver {
  public:
    explicit Archiver(ArchiverOptions options)
        : options_(std::move(options)), site_(options_.archive) {}
    int run();

  private:
    Strength strength() const { return options_.maximum ? Strength::maximum : Strength::everyday; }
    void recover();
    void read_old_index();
    void plan();
    void tell_plan() const;
    void leave_unpackable();
    std::optional<ArchiveBytes> open_extended() const;
    std::optional<OldArchive> old_archive(const OldEnds& ends) const;
    std::optional<NightNote> note_packed(Durability durability = Durability::lasting) const;
    void write_night();

    ArchiverOptions options_;
    ArchiveSite site_;
    const std::string& shown_ = site_.shown();
    std::vector<PackedFile> noted_; // what an earlier -m run stored and did not delete
    OldIndex old_;
    SourceFiles files_;
    std::vector<Planned> planned_; // one for each file, in order
    AheadDeflation ahead_;         // the files deflating, until the night's writer takes them
};

// A run that stopped half-way leaves the archive to be put back first.
void Archiver::recover() {
    if (std::optional<OpenRecord> record =
            read_rollback_record(site_.directory(), site_.record_name(), shown_)) {
        if (site_.archive_exists()) {
            restore_archive(site_.directory(), site_.name(), record->file, record->record, shown_);
            warn("Restored " + shown_ + " as it was before an interrupted run");
        }
        record->file.close();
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
std::optional<NightNote> Archiver::note_packed(Durability durability) const {
    if (!options_.move)
        return std::nullopt;
    std::vector<PackedFile> files;
    for (const auto& file : files_) {
        const FileIdentity& identity = file->identity;
        for (const PackedFile& packed : noted_) {
            if (packed.names(identity))
                files.push_back(packed);
        }
        files.push_back(PackedFile::of(identity));
    }
    try {
        return std::optional<NightNote>(std::in_place, site_.directory(), site_.note_name(), noted_,
                                        files, shown_, durability);
    } catch (const ArchiverError&) {
        return std::nullopt;
    }
}

// The old archive's index, checked; it is read from here on, the archive's
// bytes only where entries are extended. Where the last night added to it
// in place and nothing has changed it since, its local headers are known.
void Archiver::read_old_index() {
    if (!site_.archive_exists())
        return;
    const std::optional<CheckedRecord> known =
        read_checked_record(site_.directory(), site_.checked_name());
    ZipReader old(site_.open_to_read(), shown_, {.record = known ? &*known : nullptr});
    // One that no longer describes it goes, and what a stopped write of it
    // left: a night that writes nothing would leave them behind.
    if (!old.headers_known())
        forget_checked_record(site_.directory(), site_.checked_name());
    old_.offset = old.index_offset();
    old_.comment = old.comment();
    old_.entries = old.take_entries();
}

void Archiver::plan() {
    std::vector<NightFile> files;
    for (const auto& file : files_)
        files.push_back(NightFile{file->name, file->identity});
    if (!site_.archive_exists()) {
        planned_.assign(files.size(), Planned{});
        return;
    }
    planned_ = plan_night(old_.entries, files);
    leave_unpackable();
    // What a record says is stored is dropped from a file only where the
    // file still begins with those bytes: one written anew from its start
    // under the same inode is stored whole.
    for (std::size_t i = 0; i < planned_.size(); ++i) {
        Planned& planned = planned_[i];
        if (planned.from > 0 && !files_[i]->still_holds(planned.stored())) {
            planned.action = Action::extend;
            planned.from = 0;
        }
    }
}

void Archiver::tell_plan() const {
    static const char* const told[] = {"Adding %s\n", "%s is already stored\n", "Extending %s\n"};
    for (std::size_t i = 0; i < planned_.size(); ++i)
        std::printf(told[static_cast<int>(planned_[i].action)],
                    printable_name(files_[i]->name).c_str());
}

// A file whose entry this program cannot read is not packed: its bytes
// would have to join content that cannot be read. Nor is one whose name
// the archive holds more than once. Either stays, with a line. Pieces
// deflated ahead go first, as they read the files.
void Archiver::leave_unpackable() {
    auto why_left = [&](const Planned& planned) -> std::string {
        if (planned.action == Action::twice)
            return printable_name(shown_) + " holds its name more than once";
        if (planned.action == Action::extend && is_opaque(old_.entries[planned.entry]))
            return "its entry in " + printable_name(shown_) +
                   " is encrypted or of a method this program cannot read";
        return {};
    };
    if (std::all_of(planned_.begin(), planned_.end(),
                    [&](const Planned& planned) { return why_left(planned).empty(); }))
        return;
    ahead_ = AheadDeflation();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < planned_.size(); ++i) {
        if (const std::string why = why_left(planned_[i]); !why.empty()) {
            warn("Skipped " + printable_name(files_[i]->name) + ": " + why);
            continue;
        }
        planned_[kept] = planned_[i];
        files_[kept] = std::move(files_[i]);
        ++kept;
    }
    planned_.resize(kept);
    files_.resize(kept);
}

// The old archive open to read, where the night extends an entry: its old
// content is read straight from where the index says it is.
std::optional<ArchiveBytes> Archiver::open_extended() const {
    if (std::none_of(planned_.begin(), planned_.end(),
                     [](const Planned& planned) { return planned.action == Action::extend; }))
        return std::nullopt;
    return std::optional<ArchiveBytes>(std::in_place, site_.open_to_read(), shown_);
}

// The old archive as its checked index describes it, if there is one.
std::optional<OldArchive> Archiver::old_archive(const OldEnds& ends) const {
    if (!site_.archive_exists())
        return std::nullopt;
    return OldArchive{old_.entries, old_.offset, static_cast<std::uint64_t>(site_.identity().size),
                      ends};
}

// Where the extended entries' deflate data end is read first, as the layout
// depends on it; a damaged one fails the night before the note. The note
// goes before the archive changes, while the first pieces deflate, and is
// taken back unless the night is stored. A night in place flushes the
// directory for its rollback record, beside the note, before the archive
// changes: that flush makes the note's name last too.
void Archiver::write_night() {
    std::optional<ArchiveBytes> old_bytes = open_extended();
    const OldEnds ends =
        old_bytes ? find_old_ends(*old_bytes, old_.entries, planned_, shown_) : OldEnds();
    NightLayout layout = lay_out_night(old_archive(ends), planned_);
    const Durability note_durability = layout.way == WriteWay::in_place
                                           ? Durability::lasting_once_the_directory_is_flushed
                                           : Durability::lasting;
    NightWriter writer(site_, files_, planned_, std::move(old_), std::move(layout),
                       std::move(old_bytes), std::move(ahead_), strength());
    std::optional<NightNote> note = note_packed(note_durability);
    if (std::optional<CheckedRecord> proven = writer.write())
        write_checked_record(site_.directory(), site_.checked_name(), *proven);
    if (note)
        note->keep();
}

int Archiver::run() {
    recover();
    files_ = find_source_files(options_.patterns, site_, noted_, options_.move);
    ahead_ = AheadDeflation(files_, strength());
    read_old_index();
    plan();
    tell_plan();
    const bool anything = std::any_of(planned_.begin(), planned_.end(), [](const Planned& planned) {
        return planned.action != Action::skip;
    });
    if (anything)
        write_night();
    else if (std::optional<NightNote> note = note_packed())
        note->keep();
    // What deflated ahead of a night that wrote nothing.
    ahead_ = AheadDeflation();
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
    } catch (const NothingToPack& idle) {
        notice(std::string("pkzip: ") + idle.what());
        return 0;
    } catch (const std::exception& error) {
        write_error_lines(Gravity::error, std::string("pkzip: ") + error.what());
        return 1;
    }
}

} // namespace vek
