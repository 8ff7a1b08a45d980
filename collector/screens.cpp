#include "screens.h"

#include "dos_name.h"
#include "error_lines.h"

#include <array>
#include <string>

namespace vek {
namespace {

// Each tone of the collector lasts two timer ticks, about 0.11 s.
constexpr double tone_ticks = 2.0;

constexpr int help_colour = 7;
constexpr int note_colour = 14;
constexpr int farewell_colour = 13;

constexpr int greeting_colour = 12;
constexpr int announcement_colour = 13;
constexpr int preview_colour = 14;
constexpr int work_colour = 7;

// The rising tones of the lines, 1 to 4; the opening screen plays all four.
constexpr std::array<int, 4> line_tones = {40, 80, 120, 160};

constexpr std::array<const char*, 4> announcements = {
    "Let's store FERRIX1.LOG",
    "Let's store FERRIX2.LOG",
    "Let's store FERRIX3.LOG",
    "Let's store FERRIX4.LOG",
};

constexpr std::array<const char*, 4> log_names = {
    "FERRIX1.LOG",
    "FERRIX2.LOG",
    "FERRIX3.LOG",
    "FERRIX4.LOG",
};

// The line a failure of the night is told in, on the screen and, where
// standard error is the journal's, there too: an error where the night
// stored nothing of what it was asked to, a warning where a log was stored
// but stays.
void tell_failure(Console& console, Gravity gravity, const std::string& line) {
    console.write_line(line);
    tell_journal(gravity, line);
}

std::string stays(int line, const char* why) {
    return std::string(log_names.at(static_cast<size_t>(line - 1))) + " stays: " + why;
}

constexpr std::array<const char*, 4> done_messages = {
    "FERRIX1.Log Changed, But Don't Ask Me How :-)",
    "FERRIX2.Log Changed, But Don't Ask Me How :-)",
    "FERRIX3.Log Changed, But Don't Ask Me How :-)",
    "FERRIX4.Log Changed, But Don't Ask Me How :-)",
};

} // namespace

void show_help_screen(Console& console) {
    // The screen has just been cleared in colour 7, the colour at the start.
    static_assert(help_colour == Console::initial_colour);
    console.write_line("Nice Boy!");
    console.write_line("Well Done, You're tring the best program that I've ever made, so don't");
    console.write_line(
        "be to much critical. Probably next version would be better, but this work!");
    console.write_line("");
    console.write_line(
        "Now, this program *SHOULD* copy all the various LOGS found in the FERRIX's Dir");
    console.write_line("in another file (ONE for LINE, and for every day) in the log dir");
    console.write_line("If you haven't already done it, run VEKCFG.EXE");
    console.write_line("The logic (wow, is there one!? naaaa) is quite simple:");
    console.write_line("Every night you run VEK.EXE in the dir where it's CFG is located and it");
    console.write_line("would open all the logs that it can, for copying and (if the -D parameter");
    console.write_line(
        "is present) for killing. It would try to open 4 logs, for lines from 1 to 4");
    console.write_line("Don't worry if you don't have 4 line, 'coz he would ignore not-found-logs");
    console.write_line("Optionally (If you specify the -P parameter) he could pack them in a big");
    console.write_line("Log-archive, called LOGS.ZIP (sorry, arj in the next version).");
    console.write_line("That's All. Hope that thisk would be useful, I'll accept every suggestion");

    console.set_colour(note_colour);
    console.write_line("NOTE, NOTE, NOTE:");
    console.write_line("If you want to specify more than one parameter you *MUST* specify it as:");
    console.write_line("VEK.EXE -DP");

    // This colour stays when the run ends here.
    console.set_colour(farewell_colour);
    console.write_line("");
    console.write_line("Bye!");
    console.write_line("Orvald (555-0142, 300..28800, 24h/day)");
}

void show_opening_screen(Console& console, const DateStamp& stamp, const Clock& clock) {
    console.set_colour(greeting_colour);
    console.write_line("");
    console.write_line("Hello World!");

    // Each tone waits only for the one before it, so the screen goes on
    // while the last one sounds.
    for (int frequency : line_tones)
        console.tone(frequency, tone_ticks);

    console.set_colour(announcement_colour);
    console.write_line("");
    console.write_line("Ferrix Log History is Taking Control of your machine!");
    console.write_line("WoW! We've Just Landed to the 1.0g2 Version!!!!!");
    // The clock is read afresh here, the time first and then the date.
    std::string time = time_text(clock());
    std::string date = date_text(clock());
    console.write_line("Well, let's take a look to the time: " + time +
                       " and to the Date: " + date);
    console.write_line("");
    console.write_line("Today is " + stamp.day + ", the month' number is " + stamp.month +
                       " and the year' number is " + stamp.year);
    console.write_line("So the current log file would be:");

    console.set_colour(preview_colour);
    console.write_line("          " + stamp.day + "_" + stamp.month + "_" + stamp.year + ".LOx");

    console.set_colour(announcement_colour);
    console.write_line("where the >X< is the line-number");

    // This colour stays for the messages of the lines.
    console.set_colour(work_colour);
    console.write_line("");
    console.write_line("Now, stop talking and let's work :-)");
}

void announce_line(Console& console, int line) {
    console.write_line(announcements.at(static_cast<size_t>(line - 1)));
}

void show_line_done(Console& console, int line) {
    size_t index = static_cast<size_t>(line - 1);
    console.write_line(done_messages.at(index));
    console.tone(line_tones.at(index), tone_ticks);
}

void show_size(Console& console, std::int64_t length) {
    console.write_number_line(length);
}

void show_directory_refused(Console& console, const std::string& prefix, const std::string& why) {
    tell_failure(console, Gravity::error,
                 printable_name(prefix) + " is refused: " + printable_name(why) +
                     "; every log stays");
}

void show_run_busy(Console& console) {
    tell_failure(console, Gravity::error,
                 "Another run has held the history directory for two minutes; every log stays");
}

void show_log_held_open(Console& console, int line) {
    tell_failure(console, Gravity::warning, stays(line, "another program holds it open"));
}

void show_log_grew(Console& console, int line) {
    tell_failure(console, Gravity::warning, stays(line, "it grew while it was stored"));
}

void show_log_not_stored_whole(Console& console, int line) {
    tell_failure(console, Gravity::warning, stays(line, "it was not stored whole"));
}

void show_log_not_deletable(Console& console, int line) {
    tell_failure(console, Gravity::warning, stays(line, "it may not be deleted"));
}

void show_program_ended(Console& console, const std::string& line) {
    tell_failure(console, Gravity::error, line);
}

void show_log_too_large(Console& console, int line) {
    tell_failure(console, Gravity::error, stays(line, "the history's disk has no room for it"));
}

} // namespace vek
