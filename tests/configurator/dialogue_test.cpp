// vekcfg as a person uses it: on a terminal, typed into, and with its
// answers redirected from a file.
#include "pty_session.h"
#include "test_support.h"

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace vek::test;

namespace {

// Each sequence begins with 0, which clears what was set before, and then names a foreground and
// the black background 40, so a colour does not depend on the one it follows.
const std::string blue = "\x1b[0;34;40m", brown = "\x1b[0;33;40m", white = "\x1b[0;37;40m";
const std::string light_blue = "\x1b[0;94;40m", light_cyan = "\x1b[0;96;40m";
const std::string light_red = "\x1b[0;91;40m", light_magenta = "\x1b[0;95;40m";
const std::string yellow = "\x1b[0;93;40m", bright_white = "\x1b[0;97;40m";
// The console resets the colours when it goes, and the exit guard once more.
const std::string reset = "\x1b[0m\x1b[0m";

const std::string home_prompt = "Ferrix' Home Dir: ";
const std::string history_prompt = "Log History Dir : ";
const std::string config_prompt = "VEK's dir       : ";
const std::string confirm_prompt = "Is this TRUE? (Yes/No) ";

// The banner as redirected output gets it. terminal_banner below holds the same text and line
// breaks, with the screen clearing and the colour changes between them, so a change to one has to
// be made in the other.
const std::string banner_text = "\r\n"
                                "Ferrix Log History, Version 1.0g1, March '95, By Orvald\r\n"
                                "Author can be reached at orvald@ferrix.example or "
                                "orvald@fidonet.example\r\n"
                                "\r\n"
                                "Paths *MUST INCLUDE* the trailing BackSlash!\r\n";

const std::string terminal_banner = white + "\x1b[2J\x1b[H" + "\r\n" + white +
                                    "Ferrix Log History, Version 1.0g1, March '95, By Orvald\r\n" +
                                    bright_white +
                                    "Author can be reached at orvald@ferrix.example or "
                                    "orvald@fidonet.example\r\n" +
                                    yellow + "\r\nPaths *MUST INCLUDE* the trailing BackSlash!\r\n";

// What the screen receives for one question answered with `typed` (shown as
// typed, all plain characters).
std::string question(const std::string& colour, const std::string& prompt,
                     const std::string& typed) {
    return colour + "\r\n" + prompt + typed + "\r\n";
}

std::string summary(const std::string& home_dir, const std::string& history_dir) {
    return yellow + "\r\n\r\nI'm saving those informations:\r\n" + light_blue + "\r\n" +
           "Dir in which logs are is: " + home_dir + "\r\n" + light_cyan +
           "Dir in which logs would be stored is: " + history_dir + "\r\n";
}

const std::string key_wait = "\r\nHit any key to return to system\r\n";

// Checks how a program ended after its key wait: the key pressed is not
// shown, a line break follows, and the colours are reset. Keys pressed after
// the program gave the terminal back are echoed by the terminal itself, so
// they are left out of what follows.
void expect_key_wait_end(const std::string& screen, const std::string& before, char key) {
    std::string end = before + key_wait + "\r\n\x1b[0m";
    // Searched for together with the text before it, so anything shown between the two, such as a
    // key typed ahead, makes the search fail.
    size_t at = screen.rfind(before + key_wait);
    ASSERT_NE(at, std::string::npos) << screen;
    EXPECT_EQ(screen.substr(at, end.size()), end);
    std::string rest = screen.substr(at + end.size());
    // Only copies of the pressed key are taken out. What is left has to be the single reset of the
    // exit guard, so other stray output still fails.
    std::erase(rest, key);
    EXPECT_EQ(rest, "\x1b[0m");
}

// Types `keys` once `prompt` has appeared.
void answer(PtySession& session, const std::string& prompt, const std::string& keys) {
    ASSERT_TRUE(session.wait_for(prompt)) << session.screen();
    session.send(keys);
}

} // namespace

// Each of the three path questions is put again until its answer is not empty, and the
// confirmation until it is a single letter it knows. The whole screen is then compared, so an
// extra prompt, colour or bell fails as well.
TEST(DialogueOnTerminal, EmptyAnswersAskAgainAndRefusedConfirmationsBeep) {
    VEK_LINUX_ONLY(kTerminal);
    ScratchDir dir;
    make_dir(dir / "cfg");
    PtySession session(vekcfg_program(), {}, dir.path());
    answer(session, home_prompt, "\r");
    answer(session, home_prompt, "   \r");
    answer(session, home_prompt, "mail\\\r");
    answer(session, history_prompt, "\r");
    answer(session, history_prompt, "hist\\\r");
    answer(session, config_prompt, "\r");
    answer(session, config_prompt, "cfg/\r");
    // The prompt names Yes and No, yet the words are refused, as are both letters together and an
    // empty line. The single letters y and n are what it takes.
    for (const std::string refused : {"Yes", "No", "YN", "", "yes"})
        answer(session, confirm_prompt, refused + "\r");
    answer(session, confirm_prompt, "y\r");
    EXPECT_EQ(session.finish(), 0);

    std::string expected =
        terminal_banner + question(light_magenta, home_prompt, "") +
        question(light_magenta, home_prompt, "   ") +
        question(light_magenta, home_prompt, "mail\\") + question(light_red, history_prompt, "") +
        question(light_red, history_prompt, "hist\\") + question(brown, config_prompt, "") +
        question(brown, config_prompt, "cfg/") + summary("mail\\", "hist\\") + blue;
    for (const std::string refused : {"Yes", "No", "YN", "", "yes"})
        expected += confirm_prompt + refused + "\r\n\a\a" + blue;
    expected += confirm_prompt + "y\r\nEverything saved!\r\n" + reset;
    EXPECT_EQ(session.screen(), expected);
    EXPECT_EQ(read_file(dir / "cfg/vek.cfg"), "mail\\\r\nhist\\\r\n");
    EXPECT_EQ(list_dir(dir / "cfg"), std::vector<std::string>{"vek.cfg"});
}

TEST(DialogueOnTerminal, ConfirmationAnswers) {
    VEK_LINUX_ONLY(kTerminal);
    struct Case {
        std::string typed;
        bool saves;
    };
    // Confirmations pass through the reply rules too: one y loses the blank before it and one n
    // its quotes before the letter is judged. Capitals and small letters count alike.
    for (const Case& c : std::vector<Case>{{"y", true},
                                           {"Y", true},
                                           {" y", true},
                                           {"n", false},
                                           {"N", false},
                                           {"\"n\"", false}}) {
        SCOPED_TRACE("confirmation: [" + c.typed + "]");
        ScratchDir dir;
        // An earlier configuration is in place, so that a declined save shows as the old text
        // kept, and a confirmed one as the text replaced whole.
        write_file(dir / "vek.cfg", "old home\r\nold history\r\n");
        PtySession session(vekcfg_program(), {}, dir.path());
        answer(session, home_prompt, "C:\\MAILER\\\r");
        answer(session, history_prompt, "C:\\LOGS\\\r");
        answer(session, config_prompt, dir.path() + "/\r");
        answer(session, confirm_prompt, c.typed + "\r");
        EXPECT_EQ(session.finish(), 0);
        std::string end = c.saves ? "Everything saved!\r\n" : "Exit with no save\r\n";
        EXPECT_EQ(session.screen().substr(session.screen().size() - end.size() - reset.size()),
                  end + reset);
        EXPECT_EQ(read_file(dir / "vek.cfg"),
                  c.saves ? "C:\\MAILER\\\r\nC:\\LOGS\\\r\n" : "old home\r\nold history\r\n");
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"vek.cfg"});
    }
}

TEST(DialogueOnTerminal, ThirdAnswerWithoutBackslashIsJoinedToTheName) {
    VEK_LINUX_ONLY(kTerminal);
    ScratchDir dir;
    make_dir(dir / "cfg");
    PtySession session(vekcfg_program(), {}, dir.path());
    answer(session, home_prompt, "a\\\r");
    answer(session, history_prompt, "b\\\r");
    answer(session, config_prompt, "cfg\r");
    answer(session, confirm_prompt, "Y\r");
    EXPECT_EQ(session.finish(), 0);
    // The third answer is put in front of vek.cfg as it stands, with no separator added: cfg gives
    // the file cfgvek.cfg next to the directory cfg, which stays empty.
    EXPECT_EQ(read_file(dir / "cfgvek.cfg"), "a\\\r\nb\\\r\n");
    EXPECT_TRUE(list_dir(dir / "cfg").empty());
}

TEST(DialogueOnTerminal, CtrlCAtEachPromptBreaksOffAndWaitsForAKey) {
    VEK_LINUX_ONLY(kTerminal);
    const std::vector<std::string> prompts = {home_prompt, history_prompt, config_prompt,
                                              confirm_prompt};
    for (size_t broken = 0; broken < prompts.size(); ++broken) {
        SCOPED_TRACE("Ctrl+C at " + prompts[broken]);
        ScratchDir dir;
        PtySession session(vekcfg_program(), {}, dir.path());
        // The prompts before the broken one are answered with x/, which does not exist. That does
        // not matter here: the directory is needed when the settings are saved, and each run ends
        // before that.
        for (size_t i = 0; i < broken; ++i)
            answer(session, prompts[i], i < 3 ? "x/\r" : "y\r");
        answer(session, prompts[broken], "part");
        ASSERT_TRUE(session.wait_for("part"));
        session.send("\x03");
        ASSERT_TRUE(session.wait_for(key_wait));
        EXPECT_EQ(session.press_until_end('k'), 0);
        expect_key_wait_end(session.screen(), prompts[broken] + "part*Break*", 'k');
        EXPECT_TRUE(list_dir(dir.path()).empty());
    }
}

// The directory is first needed for the save, so a missing one is reported after the y and not
// when it is typed. The error line names the module and an address, and the exit status is 0 all
// the same.
TEST(DialogueOnTerminal, MissingDirectoryIsReportedAndWaitsForAKey) {
    VEK_LINUX_ONLY(kTerminal);
    ScratchDir dir;
    PtySession session(vekcfg_program(), {}, dir.path());
    answer(session, home_prompt, "a\\\r");
    answer(session, history_prompt, "b\\\r");
    answer(session, config_prompt, "missing/\r");
    answer(session, confirm_prompt, "y\r");
    ASSERT_TRUE(session.wait_for(key_wait));
    EXPECT_EQ(session.press_until_end('k'), 0);
    expect_key_wait_end(session.screen(),
                        confirm_prompt + "y\r\n" +
                            "\r\nPath not found in module VEKCFG   at address 0001:02E4\r\n",
                        'k');
    EXPECT_TRUE(list_dir(dir.path()).empty());
}

TEST(DialogueRedirected, AnswersFromAFile) {
    ScratchDir dir;
    write_file(dir / "vek.cfg", "old\r\nold\r\n");
    RunResult result = run(
        vekcfg_program(), {},
        {.cwd = dir.path(), .input = "\n  \"C:\\MAIL\\ \"\r\nC:\\HIST\\\n\n./\nyes\na,b\n y\n"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out,
              banner_text + "\r\n" + home_prompt + "\r\n" + "\r\n" + home_prompt + "\r\n" + "\r\n" +
                  history_prompt + "\r\n" + "\r\n" + config_prompt + "\r\n" + "\r\n" +
                  config_prompt + "\r\n" + "\r\n\r\n" + "I'm saving those informations:\r\n" +
                  "\r\n" + "Dir in which logs are is: C:\\MAIL\\ \r\n" +
                  "Dir in which logs would be stored is: C:\\HIST\\\r\n" + confirm_prompt + "\r\n" +
                  confirm_prompt + "\r\n\r\n" + "Redo from start\r\n" + confirm_prompt + "\r\n" +
                  "Everything saved!\r\n");
    EXPECT_EQ(read_file(dir / "vek.cfg"), "C:\\MAIL\\ \r\nC:\\HIST\\\r\n");
}

TEST(DialogueRedirected, InputEndingEarlyIsReportedWithoutKeyWait) {
    struct Case {
        std::string input;
        std::string last_prompt;
        std::string address;
    };
    // Each input runs out at a different question, and the address in the message differs with it.
    // In the last two an empty or a refused answer comes first, so the end is met by the prompt
    // when it is put again.
    for (const Case& c : std::vector<Case>{{"", home_prompt, "0001:0146"},
                                           {"a\\\n", history_prompt, "0001:01A2"},
                                           {"a\\\nb\\\n\n", config_prompt, "0001:01FE"},
                                           {"a\\\nb\\\n./\nx\n", confirm_prompt, "0001:0289"}}) {
        SCOPED_TRACE("input: [" + c.input + "]");
        ScratchDir dir;
        write_file(dir / "vek.cfg", "kept\r\n");
        RunResult result = run(vekcfg_program(), {}, {.cwd = dir.path(), .input = c.input});
        EXPECT_EQ(result.exit_status, 0);
        std::string end = c.last_prompt +
                          "\r\nInput past end of file in module VEKCFG   at "
                          "address " +
                          c.address + "\r\n";
        // Without this check a shorter output would make the subtraction below wrap round, and
        // substr would throw before the test could report what was missing.
        ASSERT_GE(result.out.size(), end.size());
        EXPECT_EQ(result.out.substr(result.out.size() - end.size()), end);
        EXPECT_EQ(read_file(dir / "vek.cfg"), "kept\r\n");
    }
}

TEST(DialogueRedirected, VekReadsBackExactlyTheTextsTyped) {
    ScratchDir dir;
    make_dir(dir / "cfg");
    RunResult saved = run(vekcfg_program(), {},
                          {.cwd = dir.path(),
                           .input = "\t\"C:\\FERRIX\\ \"\r\n  D:\\LOG HISTORY\\   \r\ncfg\\\nY\n"});
    ASSERT_EQ(saved.exit_status, 0);
    ASSERT_EQ(read_file(dir / "cfg/vek.cfg"), "C:\\FERRIX\\ \r\nD:\\LOG HISTORY\\\r\n");
    // vek runs in the directory that holds the saved file. COMSPEC points to a program that
    // records its arguments in place of a command interpreter, and the clock is set so that the
    // history file's name, 25_03_95, is known beforehand.
    RunResult night = run(vek_program(), {},
                          {.cwd = dir / "cfg",
                           .env = {{"COMSPEC", test_program("recording_command")},
                                   {"VEK_TEST_RECORD", dir / "record"}},
                           .prefix = faketime("1995-03-25 10:00:00")});
    EXPECT_EQ(night.exit_status, 0);
    std::vector<std::vector<std::string>> invocations = recorded_invocations(dir / "record");
    ASSERT_EQ(invocations.size(), 4u);
    for (int line = 1; line <= 4; ++line) {
        std::string digit = std::to_string(line);
        EXPECT_EQ(
            invocations[line - 1],
            (std::vector<std::string>{"/C", "Type C:\\FERRIX\\ FERRIX" + digit +
                                                ".LOG >>D:\\LOG HISTORY\\25_03_95.LO" + digit}));
    }
}

namespace {

// The three local flags are compared with the whole mask, because a plain & would already be true
// with one of them set.
bool in_line_mode(const termios& mode) {
    return (mode.c_lflag & (ICANON | ECHO | ISIG)) == (ICANON | ECHO | ISIG) &&
           (mode.c_oflag & OPOST) && (mode.c_iflag & ICRNL);
}

// All the flags have to be clear here. A terminal with some of them set is in neither mode, so
// this is not the mere opposite of in_line_mode.
bool in_raw_mode(const termios& mode) {
    return !(mode.c_lflag & (ICANON | ECHO | ISIG)) && !(mode.c_oflag & OPOST) &&
           !(mode.c_iflag & ICRNL);
}

} // namespace

TEST(DialogueOnTerminal, TerminalIsGivenBackAtEveryEnd) {
    VEK_LINUX_ONLY(kTerminal);
    struct Case {
        std::string name;
        std::function<int(PtySession&)> end;
    };
    // Each case begins with the second prompt on the screen.
    auto type_through = [](PtySession& session, const std::string& confirmation) {
        session.send("b/\r");
        answer(session, config_prompt, "./\r");
        answer(session, confirm_prompt, confirmation);
    };
    // The cases cover ends reached through the dialogue, by a break and by a signal from outside.
    // "failed" and "Ctrl+C" stop at the key wait, so they need a key pressed; the others end by
    // themselves.
    const std::vector<Case> cases = {
        {"saved",
         [&](PtySession& session) {
             type_through(session, "y\r");
             return session.finish();
         }},
        {"declined",
         [&](PtySession& session) {
             type_through(session, "n\r");
             return session.finish();
         }},
        {"failed",
         [&](PtySession& session) {
             session.send("b/\r");
             answer(session, config_prompt, "missing/\r");
             answer(session, confirm_prompt, "y\r");
             return session.press_until_end('k');
         }},
        {"Ctrl+C",
         [&](PtySession& session) {
             session.send("\x03");
             return session.press_until_end('k');
         }},
        {"terminated",
         [&](PtySession& session) {
             kill(session.pid(), SIGTERM);
             return session.finish();
         }},
        {"hung up",
         [&](PtySession& session) {
             kill(session.pid(), SIGHUP);
             return session.finish();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        PtySession session(vekcfg_program(), {}, dir.path());
        answer(session, home_prompt, "a/\r");
        ASSERT_TRUE(session.wait_for(history_prompt));
        // Gives the check at the end its meaning: the terminal was really changed while the
        // question stood open, so line mode afterwards has to have been restored.
        EXPECT_TRUE(in_raw_mode(session.mode()));
        int status = c.end(session);
        // Ended by a signal, the program reports 128 plus the signal's number, as a shell does:
        // 143 for SIGTERM and 129 for SIGHUP. The failed save and the break count as 0.
        if (c.name == "terminated")
            EXPECT_EQ(status, 128 + SIGTERM);
        else if (c.name == "hung up")
            EXPECT_EQ(status, 128 + SIGHUP);
        else
            EXPECT_EQ(status, 0);
        EXPECT_TRUE(in_line_mode(session.mode()));
        EXPECT_EQ(session.screen().substr(session.screen().size() - 4), "\x1b[0m");
    }
}

TEST(DialogueOnTerminal, KeysTypedAheadOfTheKeyWaitAreDropped) {
    VEK_LINUX_ONLY(kTerminal);
    ScratchDir dir;
    PtySession session(vekcfg_program(), {}, dir.path());
    ASSERT_TRUE(session.wait_for(home_prompt));
    // The keys after Ctrl+C are typed before the key wait begins.
    session.send("part\x03zzz");
    ASSERT_TRUE(session.wait_for(key_wait));
    // Four times the pause before the wait: a kept key would have ended it.
    EXPECT_FALSE(session.ends_within(1000));
    EXPECT_EQ(session.press_until_end('k'), 0);
    // The break text must run straight into the key wait, which also shows that the dropped zzz
    // was not put on the screen between them.
    expect_key_wait_end(session.screen(), home_prompt + "part*Break*", 'k');
}

TEST(DialogueRedirected, CtrlCOnTheTerminalWhileInputIsAwaited) {
    VEK_LINUX_ONLY(kTerminal);
    ScratchDir dir;
    int answers[2];
    ASSERT_EQ(pipe(answers), 0);
    // Input comes from the pipe while the terminal remains for the output and for Ctrl+C. The
    // program has its own hold on the read end from here on, so the test closes its copy.
    PtySession session(vekcfg_program(), {}, dir.path(), answers[0]);
    close(answers[0]);
    ASSERT_TRUE(session.wait_for(home_prompt));
    ASSERT_EQ(write(answers[1], "a/\n", 3), 3);
    ASSERT_TRUE(session.wait_for(history_prompt));
    // Sent to the terminal and not into the pipe, so it reaches the program as an interrupt and
    // not as a character of an answer.
    session.send("\x03");
    EXPECT_EQ(session.finish(), 0);
    // The write end stays open until the program is gone. Closed earlier, it would end the input,
    // and the run could finish with the past-end message instead of the break.
    close(answers[1]);
    // The terminal echoes the key itself, as ^C; input and output are not
    // both the terminal, so no key wait follows.
    std::string end = history_prompt + "^C*Break*" + reset;
    std::string screen = session.screen();
    ASSERT_GE(screen.size(), end.size());
    EXPECT_EQ(screen.substr(screen.size() - end.size()), end);
    EXPECT_TRUE(list_dir(dir.path()).empty());
}

// Keys typed at the terminal while the screen goes to a file: the file gets
// each line as it was entered, without the editing, and no bell; the
// terminal shows nothing; a break or a failure ends the program at once.
TEST(DialogueOnTerminal, OutputRedirectedGetsTheLinesAsEntered) {
    VEK_LINUX_ONLY(kTerminal);
    const std::string del = "\x1b[3~", home = "\x1b[H";
    const std::string plain_summary = "\r\n\r\nI'm saving those informations:\r\n\r\n"
                                      "Dir in which logs are is: m/\r\n"
                                      "Dir in which logs would be stored is: h/\r\n";
    const std::string start = banner_text + "\r\n" + home_prompt + "m/\r\n\r\n" + history_prompt;
    struct Case {
        std::string name;
        std::string keys;
        std::string shown;
        std::string saved; // empty: nothing written
    };
    // In the first case xh/ loses its x through Home and Del, Yes is refused without a bell, and
    // 300 y's are cut to 255. The prompt takes 23 columns, so they wrap after 57, 80 and 80 and
    // leave 38. In the second, Left puts the cursor on the a of pa, r overwrites it and t follows,
    // so the line entered so far is prt.
    const std::vector<Case> cases = {
        {"saved",
         "mail\x7f\x7f\x7f\x7fm/\rxh/" + home + del + "\r./\rYes\r" + std::string(300, 'y') +
             "\ry\r",
         start + "h/\r\n\r\n" + config_prompt + "./\r\n" + plain_summary + confirm_prompt +
             "Yes\r\n" + confirm_prompt + std::string(57, 'y') + "\r\n" + std::string(80, 'y') +
             "\r\n" + std::string(80, 'y') + "\r\n" + std::string(38, 'y') + "\r\n" +
             confirm_prompt + "y\r\nEverything saved!\r\n",
         "m/\r\nh/\r\n"},
        {"Ctrl+C", "m/\rpa\x1b[Drt\x03", start + "prt*Break*", ""},
        {"failed", "m/\rh/\rmissing/\ry\r",
         start + "h/\r\n\r\n" + config_prompt + "missing/\r\n" + plain_summary + confirm_prompt +
             "y\r\n\r\nPath not found in module VEKCFG   at address 0001:02E4\r\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The screen file lies outside the working directory, so it does not upset the check that
        // nothing was written there.
        ScratchDir dir, screen_dir;
        int screen_file = ::open((screen_dir / "screen").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(screen_file, 0);
        PtySession session(vekcfg_program(), {}, dir.path(), -1, screen_file);
        close(screen_file);
        // Keys typed before the program reads them raw would be echoed.
        while (read_file(screen_dir / "screen").empty())
            ASSERT_FALSE(session.ends_within(10));
        session.send(c.keys);
        // Bounds a key wait that should not be there; no measure of speed.
        ASSERT_TRUE(session.ends_within(30000));
        EXPECT_EQ(session.finish(), 0);
        EXPECT_EQ(read_file(screen_dir / "screen"), c.shown);
        EXPECT_EQ(session.screen(), "");
        EXPECT_TRUE(in_line_mode(session.mode()));
        if (c.saved.empty())
            EXPECT_TRUE(list_dir(dir.path()).empty());
        else
            EXPECT_EQ(read_file(dir / "vek.cfg"), c.saved);
    }
}

// Where a directory holds several case variants of the file, vekcfg replaces
// the one that vek reads: the variant spelt exactly vek.cfg, else the first
// in byte order. The others stay as they were.
TEST(DialogueRedirected, VekReadsTheVariantThatWasReplaced) {
    struct Case {
        std::string what;
        std::vector<std::string> variants;
        std::string replaced;
    } cases[] = {
        {"VEK.CFG and vek.cfg", {"VEK.CFG", "vek.cfg"}, "vek.cfg"},
        {"vek.cfg and Vek.Cfg", {"Vek.Cfg", "vek.cfg"}, "vek.cfg"},
        {"VEK.CFG and Vek.Cfg", {"VEK.CFG", "Vek.Cfg"}, "VEK.CFG"},
        {"Vek.Cfg and vEK.cFG", {"Vek.Cfg", "vEK.cFG"}, "Vek.Cfg"},
        {"Vek.Cfg alone", {"Vek.Cfg"}, "Vek.Cfg"},
    };
    // Byte order puts capitals before small letters: VEK.CFG comes before Vek.Cfg because E
    // precedes e, and Vek.Cfg before vEK.cFG because V precedes v.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        make_dir(dir / "cfg");
        for (const std::string& name : c.variants)
            write_file(dir / ("cfg/" + name), "old\\" + name + "\\\r\nold\\\r\n");
        RunResult saved =
            run(vekcfg_program(), {}, {.cwd = dir.path(), .input = "new\\\nhist\\\ncfg\\\nY\n"});
        ASSERT_EQ(saved.exit_status, 0);
        EXPECT_NE(saved.out.find("Everything saved!"), std::string::npos) << saved.out;
        // The variants are listed in byte order, as list_dir is expected to give them; the
        // comparison depends on it.
        EXPECT_EQ(list_dir(dir / "cfg"), c.variants) << "no other file made";
        for (const std::string& name : c.variants) {
            EXPECT_EQ(read_file(dir / ("cfg/" + name)), name == c.replaced
                                                            ? "new\\\r\nhist\\\r\n"
                                                            : "old\\" + name + "\\\r\nold\\\r\n")
                << name;
        }
        RunResult night = run(vek_program(), {},
                              {.cwd = dir / "cfg",
                               .env = {{"COMSPEC", test_program("recording_command")},
                                       {"VEK_TEST_RECORD", dir / "record"}},
                               .prefix = faketime("1995-03-25 10:00:00")});
        EXPECT_EQ(night.exit_status, 0);
        std::vector<std::vector<std::string>> invocations = recorded_invocations(dir / "record");
        ASSERT_EQ(invocations.size(), 4u);
        EXPECT_EQ(invocations[0],
                  (std::vector<std::string>{"/C", "Type new\\FERRIX1.LOG >>hist\\25_03_95.LO1"}));
    }
}
