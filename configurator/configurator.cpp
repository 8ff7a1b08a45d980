/*
 * Asks for three directories, shows the first two back and writes the configuration only after a
 * Y. The dialogue keeps its current step in step_, set before each question and before the save,
 * so that when a DosError unwinds run, fail can still name the place that was reached. run does
 * the work and lets exceptions pass; run_configurator catches them and picks the closing message.
 */
#include "configurator.h"

#include "config.h"
#include "dos_error.h"
#include "error_lines.h"

#include <string>
#include <string_view>

namespace vek {
namespace {

constexpr std::string_view module_name = "VEKCFG  ";

// Each step that can fail has its own place in the report, so that a report
// says which step it came from.
constexpr std::string_view home_dir_step = "0001:0146";
constexpr std::string_view history_dir_step = "0001:01A2";
constexpr std::string_view config_dir_step = "0001:01FE";
constexpr std::string_view confirmation_step = "0001:0289";
constexpr std::string_view save_step = "0001:02E4";

enum class Colour {
    blue = 1,
    brown = 6,
    white = 7,
    light_blue = 9,
    light_cyan = 11,
    light_red = 12,
    light_magenta = 13,
    yellow = 14,
    bright_white = 15,
};

class Dialogue {
  public:
    explicit Dialogue(Console& console) : console_(console) {}

    void run() {
        console_.use_keyboard();
        console_.clear_screen();
        console_.write_line();
        colour(Colour::white);
        console_.write_line("Ferrix Log History, Version 1.0g1, March '95, By Orvald");
        colour(Colour::bright_white);
        console_.write_line(
            "Author can be reached at orvald@ferrix.example or orvald@fidonet.example");
        colour(Colour::yellow);
        console_.write_line();
        console_.write_line("Paths *MUST INCLUDE* the trailing BackSlash!");

        std::string home_dir = ask(Colour::light_magenta, "Ferrix' Home Dir: ", home_dir_step);
        std::string history_dir = ask(Colour::light_red, "Log History Dir : ", history_dir_step);
        std::string config_dir = ask(Colour::brown, "VEK's dir       : ", config_dir_step);

        colour(Colour::yellow);
        console_.write_line();
        console_.write_line();
        console_.write_line("I'm saving those informations:");
        colour(Colour::light_blue);
        console_.write_line();
        console_.write_text("Dir in which logs are is: ");
        console_.write_line(home_dir);
        colour(Colour::light_cyan);
        console_.write_text("Dir in which logs would be stored is: ");
        console_.write_line(history_dir);

        if (!confirmed()) {
            console_.write_line("Exit with no save");
            return;
        }
        // Set before the call, or a failed save would be reported under the confirmation's
        // address.
        step_ = save_step;
        // The third answer travels beside the Configuration, which holds only the first two.
        save_configuration(config_dir, Configuration{home_dir, history_dir});
        console_.write_line("Everything saved!");
    }

    // Ends the dialogue after its first failure: the report, then on a
    // console the wait for a key.
    void fail(std::string_view message) {
        console_.write_line();
        std::string report(message);
        report += " in module ";
        report += module_name;
        report += " at address ";
        report += step_;
        console_.write_line(report);
        tell_journal(Gravity::error, report);
        wait_on_console();
    }

    // Ends the dialogue when a reply is broken off: unlike fail, it names no step and makes no
    // journal entry.
    void broken_off() {
        console_.write_text("*Break*");
        wait_on_console();
    }

  private:
    void colour(Colour c) { console_.set_colour(static_cast<int>(c)); }

    // Repeats the question until the answer is not empty, so run never gets an empty directory.
    // The colour is set again on each round.
    std::string ask(Colour c, std::string_view prompt, std::string_view step) {
        step_ = step;
        for (;;) {
            colour(c);
            console_.write_line();
            std::string answer = console_.read_reply(prompt);
            if (!answer.empty())
                return answer;
        }
    }

    bool confirmed() {
        step_ = confirmation_step;
        colour(Colour::blue);
        for (;;) {
            std::string reply = console_.read_reply("Is this TRUE? (Yes/No) ");
            // Folds ASCII letters only, whatever the locale: y becomes Y and is accepted, while
            // yes becomes YES, matches neither letter and brings the question back.
            for (char& c : reply) {
                if (c >= 'a' && c <= 'z')
                    c = static_cast<char>(c - 'a' + 'A');
            }
            if (reply == "Y")
                return true;
            if (reply == "N")
                return false;
            console_.beep();
            console_.beep();
            colour(Colour::blue);
        }
    }

    void wait_on_console() {
        // Off a console this returns at once, so a scripted run does not hang waiting for a key.
        if (!console_.is_console())
            return;
        console_.write_line();
        console_.write_line("Hit any key to return to system");
        console_.wait_for_key();
        console_.write_line();
    }

    Console& console_;
    // Views one of the constants above, which live as long as the program, so no copy is needed.
    // The initial value covers a failure before the first question.
    std::string_view step_ = home_dir_step;
};

} // namespace

int run_configurator(Console& console) {
    Dialogue dialogue(console);
    try {
        dialogue.run();
    } catch (const ReplyBroken&) {
        dialogue.broken_off();
    } catch (const DosError& error) {
        dialogue.fail(error.what());
    }
    return 0;
}

} // namespace vek
