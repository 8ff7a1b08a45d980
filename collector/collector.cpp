#include "collector.h"

#include "command_interpreter.h"
#include "config.h"
#include "dos_error.h"
#include "dos_file.h"
#include "dos_name.h"
#include "line_files.h"
#include "process.h"
#include "run_lock.h"
#include "screens.h"
#include "stored_part.h"
#include "switches.h"
#include "transfer_record.h"

#include <array>
#include <optional>

namespace vek {
namespace {

constexpr int line_count = 4;
constexpr int sweep_colour = 21;

// Skip-on-failure: a step that fails is dropped without a word.
template <typename Step> void step(Step&& action) {
    try {
        action();
    } catch (const std::exception&) {
    }
}

std::optional<FileIdentity> identity_of(const Directory& directory, std::string_view name) {
    if (!directory.is_open() || name.empty())
        return std::nullopt;
    try {
        // A log that a stopped run was deleting stands under a hidden name,
        // which the DOS rules would not find.
        if (is_hidden_name(name)) {
            EntryStatus status = directory.status(name);
            if (status.kind != EntryKind::regular)
                return std::nullopt;
            return status.identity;
        }
        return identify_file(directory, name);
    } catch (const DosError&) {
        return std::nullopt;
    }
}

// What a transfer left: the log as it stood once it was settled, how many
// of its first bytes the history now holds, and from where in the log the
// copy began (0, or where the part an earlier night stored ends).
struct Stored {
    std::string log_name;
    FileIdentity log;
    std::int64_t bytes = 0;
    std::int64_t copied_from = 0;
    std::string history_name;
    // Less than the log was appended while the log stayed as measured: the
    // interpreter stopped short, the mailer wrote nothing.
    bool stopped_short = false;
};

// One line's transfer as it is measured before its command runs.
struct Measured {
    std::string log_name;     // in the home directory
    std::string history_name; // in the history directory
    FileIdentity log;
    std::optional<FileIdentity> history;
    std::int64_t skip = 0;      // the log's first bytes that an earlier night stored,
    std::uint32_t skip_crc = 0; // and their CRC
};

class CollectorRun {
  public:
    CollectorRun(const std::vector<std::string>& arguments, Console& console, const Clock& clock)
        : value_(command_line_value(arguments)), console_(console), clock_(clock) {}

    void run() {
        step([&] { console_.clear_screen(); });
        if (help_wanted(value_)) {
            step([&] { show_help_screen(console_); });
            return;
        }
        configuration_ = load_configuration();
        step([&] { stamp_ = take_date_stamp(clock_()); });
        for (int line = 1; line <= line_count; ++line)
            lines_.push_back(line_files(configuration_, stamp_, line));
        open_directories();
        if (!lock_history_directory())
            return;
        if (record_)
            record_->recover();
        step([&] { show_opening_screen(console_, stamp_, clock_); });
        for (int line = 1; line <= line_count; ++line) {
            step([&] { announce_line(console_, line); });
            step([&] { finish_removal(line); });
            step([&] { transfer(line); });
            if (delete_wanted(value_))
                step([&] { delete_mailer_log(line); });
            step([&] { show_line_done(console_, line); });
        }
        for (int line = 1; line <= line_count; ++line)
            sweep(line);
        if (pack_wanted(value_) && !history_refused_)
            step([&] { run_command(console_, packing_command(configuration_)); });
    }

  private:
    // The directories that the transfer command lines name, each opened
    // once, so that every file of the night is one entry of it, whatever is
    // planted there later. Run as root, a directory whose way another user
    // could redirect is refused, and every log stays.
    void open_directories() {
        const LineFiles& files = lines_.front();
        if (!files.log || !files.history)
            return;
        home_ = open_behind(*files.log, configuration_.home_dir, home_refused_);
        history_ = open_behind(*files.history, configuration_.history_dir, history_refused_);
    }

    Directory open_behind(const std::string& name, const std::string& prefix, bool& refused) {
        try {
            return open_directory_on_safe_way(name);
        } catch (const UnsafeWayError& error) {
            refused = true;
            step([&] { show_directory_refused(console_, prefix, error.why()); });
        } catch (const DosError&) {
        }
        return Directory();
    }

    // Two runs over one history directory would store the logs twice, so a
    // second run waits for the first, but no longer than the limit: past it
    // the night says so and keeps every log. Whether the run goes on.
    bool lock_history_directory() {
        if (!history_.is_open())
            return true;
        bool held = false;
        try {
            lock_.emplace(RunLock::over(history_, "vek"));
            held = lock_->state() == RunLock::State::held;
            if (lock_->state() == RunLock::State::no_private)
                held = keep_trying([&] { return history_.try_lock(); }, lock_wait_limit);
        } catch (const DosError&) {
            held = false;
        }
        if (!held) {
            step([&] { show_run_busy(console_); });
            return false;
        }
        if (home_.is_open())
            record_.emplace(history_, home_);
        return true;
    }

    // Stores the line's log and settles what of it the history holds. Only
    // a log whose bytes are all in the history may be deleted; one that
    // stays is noted with what of it is stored, so the next night stores
    // only what comes after.
    void transfer(int line) {
        stored_[line - 1].reset();
        if (home_refused_ || history_refused_)
            return;
        const LineFiles& files = lines_[static_cast<std::size_t>(line - 1)];
        std::optional<Measured> measured = measure(files);
        if (measured && !fits(*measured)) {
            show_log_too_large(console_, line);
            return;
        }
        if (measured && record_)
            note_transfer(*measured);
        {
            const std::string stored =
                measured && measured->skip > 0
                    ? text_of(StoredPart{measured->log, static_cast<std::uint64_t>(measured->skip),
                                         measured->skip_crc})
                    : std::string();
            EnvironmentEntry told(stored_part_variable, stored);
            run_command(console_, files.command);
        }
        if (!measured || !record_)
            return;
        settle_transfer(line, *measured);
    }

    // What of the log the history holds once its copy is done, noted; a -D
    // night keeps it for the deletion.
    void settle_transfer(int line, const Measured& measured) {
        std::optional<Stored> stored;
        std::uint32_t crc = 0;
        bool taken_back = false;
        try {
            stored = settle(measured, taken_back);
            if (stored && measured.skip > 0 && stored->copied_from == 0)
                cut_skipped(measured, *stored);
            if (stored && delete_wanted(value_))
                crc = crc_of_stored(measured, *stored);
        } catch (const DosError&) {
            // Unsettled, what the copy appended goes back where the log
            // still holds it, as after a stopped run.
            step([&] { record_->take_back(); });
            return;
        }
        // A part that could not be kept is gone again; the log stays whole.
        if (taken_back && delete_wanted(value_))
            step([&] { show_log_not_stored_whole(console_, line); });
        const bool keep = stored && delete_wanted(value_);
        // A log that can be proved itself later is noted as kept before it
        // is deleted, so that whatever stops the deletion, it is never
        // stored twice. One that cannot could not be told from another
        // later: its note of the transfer stays until the deletion is
        // settled.
        if (!keep || stored->log.provable())
            step([&] {
                record_->end(keep ? std::optional<KeptLog>(KeptLog{measured.log_name, stored->log,
                                                                   stored->bytes, crc})
                                  : std::nullopt);
            });
        if (keep)
            stored_[line - 1] = stored;
    }

    // The CRC of the log's first bytes that the history now holds, from the
    // bytes the history holds: whatever the log holds by now.
    std::uint32_t crc_of_stored(const Measured& measured, const Stored& stored) const {
        const std::int64_t before = measured.history ? measured.history->size : 0;
        File history_file = history_.open_for_reading(measured.history_name);
        const std::int64_t copied = stored.bytes - measured.skip;
        const std::uint32_t rest =
            crc_of(history_file, static_cast<std::uint64_t>(copied), before);
        return measured.skip > 0
                   ? crc_joined(measured.skip_crc, rest, static_cast<std::uint64_t>(copied))
                   : rest;
    }

    // The log and the history file of the line, as its command line names
    // them, inside the two directories as this run opened them.
    std::optional<Measured> measure(const LineFiles& files) const {
        if (!files.log || !files.history || !home_.is_open() || !history_.is_open())
            return std::nullopt;
        Measured measured;
        measured.log_name = entry_for_writing(home_, file_name_part(*files.log));
        measured.history_name = entry_for_writing(history_, file_name_part(*files.history));
        std::optional<FileIdentity> log = identity_of(home_, measured.log_name);
        if (!log)
            return std::nullopt;
        measured.log = *log;
        measured.history = identity_of(history_, measured.history_name);
        if (record_ && delete_wanted(value_))
            take_stored_part(measured);
        return measured;
    }

    // What a kept log's note proves the history holds of the log already.
    void take_stored_part(Measured& measured) const {
        try {
            File log = home_.open_for_reading(measured.log_name);
            std::optional<KeptLog> kept = record_->stored_of(measured.log_name, log);
            if (!kept)
                kept = record_->stored_of(removing_name(measured.log_name), log);
            if (kept) {
                measured.skip = kept->stored;
                measured.skip_crc = kept->crc;
            }
        } catch (const DosError&) {
            // Unproved, the log is stored whole.
        }
    }

    // Whether the log fits beside the room that the history's file system
    // keeps for root: a copy that would eat into it is not begun.
    bool fits(const Measured& measured) const {
        try {
            return static_cast<std::uint64_t>(measured.log.size - measured.skip) <=
                   history_.space_for_users();
        } catch (const DosError&) {
            return true;
        }
    }

    // Without a note the transfer still runs, as safe as it ever was.
    void note_transfer(const Measured& measured) {
        try {
            record_->begin(UnderWay{measured.history_name,
                                    measured.history ? measured.history->size : 0,
                                    measured.log_name, measured.log, measured.skip, false});
        } catch (const DosError&) {
        }
    }

    // What of the log the history holds once the command is done: the whole
    // log where the history grew by exactly its length and the log is as it
    // was measured. Where the mailer wrote while the command copied, or the
    // interpreter stopped early, what was appended is kept on a -D night as
    // far as it is the log's own start; else it is taken back, as the log
    // still holds it. Where the log was cut short meanwhile, the appended
    // bytes stay whatever they are, as the log no longer holds them.
    // `taken_back` tells that a part appended was cut off again.
    std::optional<Stored> settle(const Measured& measured, bool& taken_back) {
        std::optional<FileIdentity> log = identity_of(home_, measured.log_name);
        std::optional<FileIdentity> history = identity_of(history_, measured.history_name);
        const std::int64_t before = measured.history ? measured.history->size : 0;
        if (!history || (measured.history && !history->same_file(*measured.history)))
            return std::nullopt;
        const std::int64_t appended = history->size - before;
        const std::int64_t skip = measured.skip;
        if (log && *log == measured.log) {
            if (appended == measured.log.size)
                return Stored{measured.log_name, *log, appended, 0, measured.history_name};
            // The bundled interpreter copies a kept log from where its
            // stored part ends.
            if (skip > 0 && appended == measured.log.size - skip)
                return Stored{measured.log_name, *log, measured.log.size, skip, measured.history_name};
        }
        if (!log || !log->same_file(measured.log) || appended <= 0)
            return std::nullopt;
        File history_file = history_.open_for_writing(measured.history_name);
        File log_file = home_.open_for_reading(measured.log_name);
        // Kept, a part is known by the log's proof only: where none can be
        // had the next night would store it again.
        const bool may_keep = delete_wanted(value_) && log->provable();
        const std::int64_t from = skip > 0 && log->size > skip && holds_bytes_of(history_file, before, log_file, skip,
                                                             std::min(appended, log->size - skip))
                                      ? skip
                                      : 0;
        const std::int64_t left = log->size - from;
        if (appended > left) {
            if (may_keep && (skip == 0 || from == skip) &&
                holds_bytes_of(history_file, before, log_file, from, left))
                return Stored{measured.log_name, *log, log->size, from, measured.history_name};
            return std::nullopt;
        }
        if (!holds_bytes_of(history_file, before, log_file, from, appended))
            return std::nullopt;
        if (may_keep && from + appended >= skip)
            return Stored{measured.log_name, *log, from + appended, from, measured.history_name,
                          *log == measured.log};
        history_file.truncate(before);
        history_file.flush();
        taken_back = true;
        return std::nullopt;
    }

    // The whole log was appended; the start that an earlier night stored is
    // cut out again by writing the rest from the log over it. A run stopped
    // meanwhile leaves the note saying so, and the next takes it all back.
    void cut_skipped(const Measured& measured, const Stored& stored) {
        const std::int64_t before = measured.history ? measured.history->size : 0;
        record_->cutting();
        File history_file = history_.open_for_writing(measured.history_name);
        File log_file = home_.open_for_reading(measured.log_name);
        history_file.truncate(before);
        log_file.copy_range_to(history_file, measured.skip, stored.bytes - measured.skip, before);
        history_file.flush();
    }

    // The history file's bytes and its name on disk, whatever interpreter
    // copied them: a log deleted before its copy is lost in a power cut.
    // Whether they are; a log whose copy is not stays.
    bool copy_made_durable(const Stored& stored) const {
        try {
            history_.open_for_writing(stored.history_name).flush();
            history_.flush();
            return true;
        } catch (const DosError&) {
            return false;
        }
    }

    // Deletes the log only where the history holds every byte of it and no
    // other program has it open: a mailer that runs day and night would go
    // on writing into a deleted file.
    void delete_mailer_log(int line) {
        const std::optional<Stored>& stored = stored_[line - 1];
        if (!stored)
            return;
        if (stored->log.size == stored->bytes && !copy_made_durable(*stored)) {
            if (!stored->log.provable())
                step([&] { record_->take_back(); });
            return;
        }
        const Removal removal = stored->log.size != stored->bytes
                                    ? Removal::changed
                                    : home_.remove_unless_open(stored->log_name, stored->log);
        switch (removal) {
        case Removal::removed:
            break;
        case Removal::held_open:
            show_log_held_open(console_, line);
            break;
        case Removal::changed:
            if (stored->stopped_short)
                show_log_not_stored_whole(console_, line);
            else
                show_log_grew(console_, line);
            break;
        case Removal::refused:
            show_log_not_deletable(console_, line);
            break;
        }
        if (removal == Removal::removed) {
            // The note that covers the log goes only once its deletion is on
            // disk: after a power cut the log would be back without it, and
            // be stored again.
            step([&] {
                home_.flush();
                if (stored->log.provable())
                    record_->forget(stored->log_name);
                else
                    record_->end(std::nullopt);
            });
        } else if (!stored->log.provable()) {
            // No note could tell this log from another next night, which
            // will store it whole: what this night appended goes back.
            step([&] { record_->take_back(); });
        }
    }

    // A log that a stopped run was deleting stands under its hidden name
    // (removing_name). Where its own name is free it goes back under it, and
    // the night stores it as it would have; else the mailer has begun a new
    // log, and on a -D night what the old one holds beyond what the note
    // proves stored is copied to tonight's history of its line before it
    // goes. Anything but a
    // regular file of one name under the hidden name stays as it is.
    void finish_removal(int line) {
        const LineFiles& files = lines_[static_cast<std::size_t>(line - 1)];
        if (home_refused_ || history_refused_ || !record_ || !files.log || !files.history ||
            !home_.is_open() || !history_.is_open())
            return;
        const std::string log_name = entry_for_writing(home_, file_name_part(*files.log));
        const std::string removing = removing_name(log_name);
        if (home_.status(removing).kind != EntryKind::regular)
            return;
        if (home_.status(log_name).kind == EntryKind::missing) {
            home_.rename_to_free_name(removing, log_name);
            return;
        }
        if (!delete_wanted(value_))
            return;
        Measured measured;
        measured.log_name = removing;
        measured.history_name = entry_for_writing(history_, file_name_part(*files.history));
        File left = home_.open_for_reading(removing);
        measured.log = left.identity();
        measured.history = identity_of(history_, measured.history_name);
        std::optional<KeptLog> kept = record_->stored_of(log_name, left);
        if (!kept)
            kept = record_->stored_of(removing, left);
        if (kept) {
            measured.skip = kept->stored;
            measured.skip_crc = kept->crc;
        }
        if (!fits(measured)) {
            show_log_too_large(console_, line);
            return;
        }
        note_transfer(measured);
        {
            File history_file = open_copy_target(history_, measured.history_name, false);
            history_file.narrow_permissions_to(left);
            left.copy_range_to(history_file, measured.skip, measured.log.size - measured.skip,
                               history_file.length());
            history_file.flush();
        }
        // Held open here, it could not be deleted.
        left.close();
        // Then as a log of the night: settled, noted, and deleted or kept.
        settle_transfer(line, measured);
        delete_mailer_log(line);
        stored_[line - 1].reset();
    }

    void sweep(int line) {
        std::string path = history_file_name(configuration_, stamp_, line);
        std::string_view history = file_name_part(path);
        std::optional<File> file;
        std::optional<std::int64_t> length;
        step([&] {
            if (history_.is_open())
                file = open_for_reading(history_, history);
        });
        step([&] { console_.set_colour(sweep_colour); });
        if (file) {
            step([&] {
                length = file->length();
                show_size(console_, *length);
            });
        }
        if (file && length == 0) {
            step([&] {
                file->close();
                delete_file(history_, history);
            });
        }
        file.reset();
    }

    std::string value_;
    Console& console_;
    const Clock& clock_;
    Configuration configuration_;
    DateStamp stamp_;
    // Each line's files, named once from the date stamp.
    std::vector<LineFiles> lines_;
    Directory home_;
    Directory history_;
    // A directory whose way another user could redirect.
    bool home_refused_ = false;
    bool history_refused_ = false;
    std::optional<RunLock> lock_;
    std::optional<TransferRecord> record_;
    // What of each line's log the history holds, where a -D night may
    // delete it.
    std::array<std::optional<Stored>, line_count> stored_;
};

} // namespace

int run_collector(const std::vector<std::string>& arguments, Console& console, const Clock& clock) {
    CollectorRun(arguments, console, clock).run();
    return 0;
}

} // namespace vek
