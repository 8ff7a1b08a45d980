#include "collector.h"

#include "command_interpreter.h"
#include "config.h"
#include "dos_error.h"
#include "dos_file.h"
#include "dos_name.h"
#include "screens.h"
#include "switches.h"
#include "transfer_record.h"

#include <array>
#include <optional>

namespace vek {
namespace {

constexpr int line_count = 4;
constexpr int sweep_colour = 21;

// Whether an interpreter reads `name` back from a command line as the one
// word it is: a blank would end or shift it, a ">" would start a
// redirection. A transfer between other names proves nothing about them.
bool read_back_as_written(const std::string& name) {
    return !name.empty() && name.find_first_of(" \t>") == std::string::npos;
}

// Skip-on-failure: a step that fails is dropped without a word.
template <typename Step> void step(Step&& action) {
    try {
        action();
    } catch (const std::exception&) {
    }
}

std::optional<FileIdentity> identity_of(const Directory& directory, std::string_view name) {
    if (!directory.is_open())
        return std::nullopt;
    try {
        return identify_file(directory, name);
    } catch (const DosError&) {
        return std::nullopt;
    }
}

// The directory that the files behind a prefix land in, opened once: every
// file of the run is then one entry of it, whatever is planted there later.
Directory directory_behind(const std::string& prefix) {
    return open_directory_of(prefix + "logs.zip");
}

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
        step([&] { home_ = directory_behind(configuration_.home_dir); });
        step([&] { lock_history_directory(); });
        if (record_)
            record_->recover();
        step([&] { stamp_ = take_date_stamp(clock_()); });
        step([&] { show_opening_screen(console_, stamp_, clock_); });
        for (int line = 1; line <= line_count; ++line) {
            step([&] { announce_line(console_, line); });
            step([&] { transfer(line); });
            if (delete_wanted(value_))
                step([&] { delete_mailer_log(line); });
            if (record_)
                record_->end();
            step([&] { show_line_done(console_, line); });
        }
        for (int line = 1; line <= line_count; ++line)
            sweep(line);
        if (pack_wanted(value_))
            step([&] { run_command(console_, packing_command(configuration_)); });
    }

  private:
    // Two runs over one history directory would store the logs twice, so a
    // second run waits here for the first.
    void lock_history_directory() {
        history_ = directory_behind(configuration_.history_dir);
        history_.lock();
        if (home_.is_open())
            record_.emplace(history_, home_);
    }

    // Stores the line's log and notes whether the store is confirmed: the
    // history file grew by exactly the log's length, and the log is as it
    // was measured. Only a confirmed log may be deleted.
    void transfer(int line) {
        std::string log = mailer_log_name(configuration_, line);
        std::string history = history_file_name(configuration_, stamp_, line);
        std::string_view log_name = file_name_part(log);
        std::string_view history_name = file_name_part(history);
        confirmed_log_[line - 1].reset();
        std::optional<FileIdentity> log_before = identity_of(home_, log_name);
        std::optional<FileIdentity> history_before = identity_of(history_, history_name);
        if (record_ && log_before)
            note_transfer(log_name, history_name, history_before ? history_before->size : 0,
                          *log_before);
        run_command(console_, transfer_command(configuration_, stamp_, line));
        if (confirm_transfer(line, log, history, log_before, history_before))
            return;
        // The log stays for the next night, so whatever part of it this
        // transfer appended (an interpreter that stopped early, a log that
        // grew meanwhile) is taken back, or that night would store it twice.
        if (record_ && log_before)
            record_->recover();
    }

    bool confirm_transfer(int line, const std::string& log, const std::string& history,
                          const std::optional<FileIdentity>& log_before,
                          const std::optional<FileIdentity>& history_before) {
        std::string_view log_name = file_name_part(log);
        std::optional<FileIdentity> history_after = identity_of(history_, file_name_part(history));
        if (!log_before || !history_after || identity_of(home_, log_name) != log_before)
            return false;
        if (!read_back_as_written(log) || !read_back_as_written(history))
            return false;
        std::int64_t grown = history_after->size - (history_before ? history_before->size : 0);
        if (grown != log_before->size)
            return false;
        confirmed_log_[line - 1] = log_before;
        return true;
    }

    // Without a note the transfer still runs, as safe as it ever was.
    void note_transfer(std::string_view log_name, std::string_view history_name,
                       std::int64_t history_length, const FileIdentity& log) {
        try {
            record_->begin(entry_for_writing(history_, history_name), history_length,
                           entry_for_writing(home_, log_name), log);
        } catch (const DosError&) {
        }
    }

    void delete_mailer_log(int line) {
        std::string log = mailer_log_name(configuration_, line);
        const std::optional<FileIdentity>& stored = confirmed_log_[line - 1];
        if (!stored || identity_of(home_, file_name_part(log)) != stored)
            return;
        delete_file(home_, file_name_part(log));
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
    Directory home_;
    Directory history_;
    std::optional<TransferRecord> record_;
    std::array<std::optional<FileIdentity>, line_count> confirmed_log_;
};

} // namespace

int run_collector(const std::vector<std::string>& arguments, Console& console, const Clock& clock) {
    CollectorRun(arguments, console, clock).run();
    return 0;
}

} // namespace vek
