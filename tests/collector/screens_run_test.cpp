// What whole runs of the collector show: the transcript when the output is
// redirected, the colours on a terminal, and the order of the tones.
#include "event_log.h"
#include "test_support.h"

#include <csignal>
#include <gtest/gtest.h>
#include <regex>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vek::test;

namespace {

const std::string january_5_1996 = "1996-01-05 10:00:00";

std::string fixture(const std::string& name) {
    return read_file(std::string(VEK_FIXTURE_DIR) + "/" + name);
}

// A night whose history files come out 0, 10, 0 and 25 bytes long: lines 1
// and 3 are idle and their mailer logs empty.
struct SizedNight {
    SizedNight() {
        make_dir(dir / "cfg");
        make_dir(dir / "mail");
        make_dir(dir / "hist");
        write_file(dir / "cfg/vek.cfg", "../mail/\r\n../hist/\r\n");
        for (int line = 1; line <= 4; ++line)
            write_file(dir / ("mail/FERRIX" + std::to_string(line) + ".LOG"), logs[line - 1]);
    }

    // The bundled interpreter, the wall clock stopped on 5 January 1996.
    RunOptions options() const {
        return RunOptions{.cwd = dir / "cfg",
                          .env = {{"COMSPEC", std::nullopt}},
                          .prefix = frozen_clock(january_5_1996)};
    }

    void expect_history_kept() const {
        EXPECT_EQ(list_dir(dir / "hist"),
                  (std::vector<std::string>{"05_01_96.LO2", "05_01_96.LO4"}));
        EXPECT_EQ(read_file(dir / "hist/05_01_96.LO2"), logs[1]);
        EXPECT_EQ(read_file(dir / "hist/05_01_96.LO4"), logs[3]);
        EXPECT_EQ(list_dir(dir / "mail"), std::vector<std::string>{});
    }

    const std::string logs[4] = {"", "OK\r\nRING\r\n", "", "+ 05 Jan 02:17 BUSY ...\r\n"};
    ScratchDir dir;
};

// The escape sequences of a terminal transcript, in order, and its text
// without them.
struct Screen {
    explicit Screen(const std::string& bytes) {
        static const std::regex escape("\x1b\\[([0-9;]*)([A-Za-z])");
        size_t done = 0;
        for (std::sregex_iterator it(bytes.begin(), bytes.end(), escape), end; it != end; ++it) {
            text += bytes.substr(done, static_cast<size_t>(it->position()) - done);
            done = static_cast<size_t>(it->position() + it->length());
            sequences.push_back((*it)[1].str() + (*it)[2].str());
        }
        text += bytes.substr(done);
    }
    std::vector<std::string> sequences;
    std::string text;
};

} // namespace

TEST(ScreensRun, HelpTranscriptTouchesNothing) {
    VEK_LINUX_ONLY(kInotify);
    for (const char* argument : {"-h", "/H", "/help", "/?", "?", "-HELP", "--help", "--HELP"}) {
        ScratchDir dir, records;
        write_file(dir / "vek.cfg", "../mail/\r\n../hist/\r\n");
        int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_ALL_EVENTS), 0);

        RunOptions options{.cwd = dir.path(),
                           .env = {{"COMSPEC", test_program("recording_command")},
                                   {"VEK_TEST_EVENTS", records / "events"}}};
        RunResult result = run(vek_program(), {argument}, options);

        EXPECT_EQ(result.exit_status, 0) << argument;
        EXPECT_EQ(result.out, fixture("help.txt")) << argument;
        EXPECT_EQ(result.err, "") << argument;
        char buffer[4096];
        EXPECT_LE(read(watch, buffer, sizeof buffer), 0)
            << argument << ": nothing opened or written";
        close(watch);
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"vek.cfg"}) << argument;
        EXPECT_FALSE(exists(records / "events")) << argument << ": no command started";
    }
}

TEST(ScreensRun, NightTranscript) {
    SizedNight night;
    RunResult result = run(vek_program(), {"-D"}, night.options());
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, fixture("night-1996-01-05.txt"));
    EXPECT_EQ(result.err, "");
    night.expect_history_kept();
}

TEST(ScreensRun, SweepShowsEachSizeBeforeTheFileGoes) {
    VEK_LINUX_ONLY(kInotify);
    // The screen is a file beside the night's directories; one inotify queue
    // over both keeps the writes to the screen and the history files' opens,
    // closes and deletions in the order they happened.
    SizedNight night;
    make_dir(night.dir / "screen");
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    int history = inotify_add_watch(watch, (night.dir / "hist").c_str(),
                                    IN_OPEN | IN_CLOSE_NOWRITE | IN_DELETE);
    int screen = inotify_add_watch(watch, (night.dir / "screen").c_str(), IN_MODIFY);
    ASSERT_GE(history, 0);
    ASSERT_GE(screen, 0);

    RunOptions options = night.options();
    RunResult result =
        run("/bin/sh", {"-c", "exec \"$0\" -D >../screen/out", vek_program()}, options);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_file(night.dir / "screen/out"), fixture("night-1996-01-05.txt"));

    std::vector<std::string> events;
    alignas(inotify_event) char buffer[65536];
    ssize_t got;
    while ((got = read(watch, buffer, sizeof buffer)) > 0) {
        for (char* at = buffer; at < buffer + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            at += sizeof(inotify_event) + event->len;
            std::string name = event->len ? event->name : "";
            std::string seen;
            if (event->wd == screen && name == "out")
                seen = "screen written";
            else if (event->wd == history && name.starts_with("05_01_96.LO"))
                seen = (event->mask & IN_OPEN     ? "open "
                        : event->mask & IN_DELETE ? "delete "
                                                  : "close ") +
                       name.substr(name.size() - 1);
            if (!seen.empty() && (events.empty() || events.back() != seen))
                events.push_back(seen);
        }
    }
    close(watch);

    // Each history file is opened, its size shown, closed, and deleted only
    // then when it is empty.
    const std::vector<std::string> sweep = {
        "open 1", "screen written", "close 1", "delete 1", //  0
        "open 2", "screen written", "close 2",             //  10
        "open 3", "screen written", "close 3", "delete 3", //  0
        "open 4", "screen written", "close 4",             //  25
    };
    ASSERT_GE(events.size(), sweep.size());
    EXPECT_EQ(
        std::vector<std::string>(events.end() - static_cast<long>(sweep.size()), events.end()),
        sweep);
    night.expect_history_kept();
}

TEST(ScreensRun, OnATerminal) {
    VEK_LINUX_ONLY(kTerminal);
    const std::string white = "0;37;40m", light_red = "0;91;40m", light_magenta = "0;95;40m",
                      yellow = "0;93;40m", blinking_magenta = "0;5;35;40m";
    struct Case {
        std::string argument;
        std::string transcript;
        std::vector<std::string> colours; // after the clearing of the screen
        std::vector<std::string> sizes;
    } cases[] = {
        {"-h", "help.txt", {yellow, light_magenta}, {}},
        {"-D",
         "night-1996-01-05.txt",
         {light_red, light_magenta, yellow, light_magenta, white, blinking_magenta,
          blinking_magenta, blinking_magenta, blinking_magenta},
         {" 0 ", " 10 ", " 0 ", " 25 "}},
    };
    for (const Case& c : cases) {
        SizedNight night;
        RunResult result = run_on_terminal(vek_program(), {c.argument}, night.options());
        EXPECT_EQ(result.exit_status, 0) << c.argument;
        Screen screen(result.out);

        // The same text as when redirected, CR LF and all.
        EXPECT_EQ(screen.text, fixture(c.transcript)) << c.argument;
        // The screen is cleared first, in the colour at the start.
        std::vector<std::string> expected = {white, "2J", "H"};
        expected.insert(expected.end(), c.colours.begin(), c.colours.end());
        ASSERT_GT(screen.sequences.size(), expected.size()) << c.argument;
        EXPECT_EQ(
            std::vector<std::string>(screen.sequences.begin(),
                                     screen.sequences.begin() + static_cast<long>(expected.size())),
            expected)
            << c.argument;
        EXPECT_EQ(result.out.find("\x1b[2J"), ("\x1b[" + white).size())
            << c.argument << ": nothing is written before the screen is cleared";
        // The attributes are reset at the end, whatever colour the run ended in.
        for (size_t i = expected.size(); i < screen.sequences.size(); ++i)
            EXPECT_EQ(screen.sequences[i], "0m") << c.argument << " " << i;
        EXPECT_TRUE(result.out.ends_with("\x1b[0m")) << c.argument;

        // Each size stands in blinking magenta.
        size_t from = 0;
        for (const std::string& size : c.sizes) {
            std::string shown = "\x1b[" + blinking_magenta + size + "\r\n";
            size_t found = result.out.find(shown, from);
            EXPECT_NE(found, std::string::npos) << size;
            from = found == std::string::npos ? from : found + shown.size();
        }
        if (c.sizes.empty()) {
            EXPECT_EQ(list_dir(night.dir / "hist"), std::vector<std::string>{}) << c.argument;
            EXPECT_EQ(list_dir(night.dir / "mail").size(), 4u) << c.argument;
        } else {
            night.expect_history_kept();
        }
    }
}

TEST(ScreensRun, EachToneSoundsUntilTheNextCommand) {
    VEK_LINUX_ONLY(kRecordingSpeaker);
    // Every tone is of two ticks, 109890 microseconds.
    auto tone = [](int frequency) { return "tone " + std::to_string(frequency) + " 109890"; };
    auto transfer = [](int line) {
        return "command /C Type FERRIX" + std::to_string(line) + ".LOG >>05_01_96.LO" +
               std::to_string(line);
    };
    // The opening screen's four tones, the last cut by the first transfer;
    // then each line's tone, cut by the next line's transfer.
    std::vector<std::string> lines = {tone(40), tone(80), tone(120), tone(160)};
    for (int line = 1; line <= 4; ++line) {
        lines.push_back("stop");
        lines.push_back(transfer(line));
        lines.push_back(tone(40 * line));
    }
    std::vector<std::string> packed = lines, ended = lines;
    packed.push_back("stop"); // cut by the packing command
    packed.push_back("command /C PKZIP -ex -m logs.zip *.LO?");
    ended.push_back("stop"); // cut by the end of the run

    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> events;
    } cases[] = {{{"-DP"}, packed}, {{}, ended}, {{"-h"}, {}}};
    for (const Case& c : cases) {
        ScratchDir dir;
        RunOptions options{.cwd = dir.path(),
                           .env = {{"COMSPEC", test_program("recording_command")},
                                   {"VEK_TEST_EVENTS", dir / "events"}},
                           .prefix = frozen_clock(january_5_1996)};
        RunResult result = run(test_program("vek_recording_tones"), c.arguments, options);
        EXPECT_EQ(result.exit_status, 0);

        std::vector<LoggedEvent> events = read_event_log(dir / "events");
        std::vector<std::string> texts;
        for (const LoggedEvent& event : events)
            texts.push_back(event.text);
        const std::string what = c.arguments.empty() ? "(none)" : c.arguments[0];
        EXPECT_EQ(texts, c.events) << what;
        // The opening screen's tones each sound their full length before
        // the next starts.
        for (size_t i = 1; i < 4 && i < events.size(); ++i)
            EXPECT_GE(events[i].nanoseconds - events[i - 1].nanoseconds, 109890000) << i;
        for (size_t i = 1; i < events.size(); ++i)
            EXPECT_GE(events[i].nanoseconds, events[i - 1].nanoseconds) << i;
    }
}

TEST(ScreensRun, TerminalIsResetWhenARunIsEnded) {
    VEK_LINUX_ONLY(kShellInterpreter);
    // An interpreter that ends the collector while it waits for the first
    // transfer.
    SizedNight night;
    write_file(night.dir / "end-vek", "#!/bin/sh\nkill -TERM $PPID\n");
    chmod((night.dir / "end-vek").c_str(), 0755);
    RunOptions options{.cwd = night.dir / "cfg", .env = {{"COMSPEC", night.dir / "end-vek"}}};
    RunResult result = run_on_terminal(vek_program(), {"-D"}, options);

    EXPECT_EQ(result.exit_status, 128 + SIGTERM);
    size_t announced = result.out.find("Let's store FERRIX1.LOG");
    ASSERT_NE(announced, std::string::npos);
    EXPECT_EQ(result.out.find("FERRIX1.Log Changed"), std::string::npos);
    EXPECT_TRUE(result.out.ends_with("\x1b[0m"));
    EXPECT_EQ(list_dir(night.dir / "mail").size(), 4u);
}
