// Whole nights of the collector, run as the scheduler runs it.
#include "test_support.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vek::test;

namespace {

// Sets up a scratch directory with a configuration, a mailer home and a history directory, runs
// the collector there at a chosen date, and compares what is left on disk, on the screen and in
// the record of commands. Log files go in through the mailer home, come out as dated history
// files, and may end in logs.zip. One way of running puts a recording interpreter in between, so
// the exact command lines can be checked; the other uses the bundled interpreter and looks at the
// results. Runs in one setup share its directories, so a test that loops over cases there clears
// what the last case left. The later tests hold a first night inside its first transfer to see
// what a second one does meanwhile.
const std::string march_25_1995 = "1995-03-25 10:00:00";

std::string log_text(int line) {
    return "+ 25 Mar 02:1" + std::to_string(line) + ":07 CONNECT 28800 on line " +
           std::to_string(line) + "\r\n";
}

// A configuration directory beside a mailer home and a history directory.
struct NightSetup {
    // The paths in the configuration are relative to cfg, because the runs start there. They end
    // in a slash since the file names are joined straight onto them.
    NightSetup() {
        make_dir(dir / "cfg");
        make_dir(dir / "mail");
        make_dir(dir / "hist");
        configure("../mail/", "../hist/");
    }

    // The mailer home comes first and the history directory second, each on a line ended by CR LF.
    // An empty string leaves its line blank, which the length tests use for a path that adds
    // nothing to the command.
    void configure(const std::string& home_dir, const std::string& history_dir) {
        write_file(dir / "cfg/vek.cfg", home_dir + "\r\n" + history_dir + "\r\n");
    }

    // Numbers the logs from 1 to 4, the lines transfers() expects. A test that needs a log
    // missing, empty or unreadable writes its own or alters these afterwards.
    void write_logs() {
        for (int line = 1; line <= 4; ++line)
            write_file(dir / ("mail/FERRIX" + std::to_string(line) + ".LOG"), log_text(line));
    }

    // Runs vek in the configuration directory on 25 March 1995, through the
    // recording interpreter, which hands each command to the bundled one.
    RunResult vek(const std::vector<std::string>& arguments,
                  const std::string& when = march_25_1995) {
        // The record is a file in the scratch directory that outlives the run. Tests that call
        // this in a loop remove it before each run, or recorded_commands() would mix one case's
        // commands with the next.
        RunOptions options{.cwd = dir / "cfg",
                           .env = {{"COMSPEC", test_program("recording_command")},
                                   {"VEK_TEST_RECORD", dir / "record"},
                                   {"VEK_TEST_FORWARD", command_program()}},
                           .prefix = faketime(when)};
        return run(vek_program(), arguments, options);
    }

    // Runs vek with the bundled interpreter, as installed.
    RunResult bundled_vek(const std::vector<std::string>& arguments, const std::string& cwd = "") {
        // An empty cwd stands for the configuration directory, where vek.cfg lies.
        RunOptions options{.cwd = cwd.empty() ? dir / "cfg" : cwd,
                           .env = {{"COMSPEC", std::nullopt}},
                           .prefix = faketime(march_25_1995)};
        return run(vek_program(), arguments, options);
    }

    // Turns the record into bare command lines, in the order they were run. Each invocation must
    // be exactly "/C" and one string holding the whole command; at() throws when either is
    // missing, so a malformed record ends the test instead of being read past its end.
    std::vector<std::string> recorded_commands() {
        std::vector<std::string> lines;
        for (const std::vector<std::string>& invocation : recorded_invocations(dir / "record")) {
            EXPECT_EQ(invocation.size(), 2u);
            EXPECT_EQ(invocation.at(0), "/C");
            lines.push_back(invocation.at(1));
        }
        return lines;
    }

    // Public, because the arrange functions of the failure cases reach into a night's directories
    // through it.
    ScratchDir dir;
};

// GoogleTest makes a new fixture for each test, so no directory is shared between tests.
// NightSetup is kept apart from the fixture so that a test can also make several nights of its
// own.
class Night : public ::testing::Test, public NightSetup {};

std::vector<std::string> transfers(const std::string& home_dir, const std::string& history_dir,
                                   const std::string& date = "25_03_95") {
    std::vector<std::string> lines;
    for (int line = 1; line <= 4; ++line)
        lines.push_back("Type " + home_dir + "FERRIX" + std::to_string(line) + ".LOG >>" +
                        history_dir + date + ".LO" + std::to_string(line));
    return lines;
}

} // namespace

// Checks three effects of each argument list together: the commands given, whether the logs are
// gone, and what the history directory holds.
TEST_F(Night, SwitchesDecideWhatRuns) {
    const std::vector<std::string> four = transfers("../mail/", "../hist/");
    std::vector<std::string> with_pack = four;
    with_pack.push_back("PKZIP -ex -m ../hist/logs.zip ../hist/*.LO?");

    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> commands;
        bool logs_deleted;
    } cases[] = {
        {{}, four, false},          {{"-d"}, four, true},        {{"-D"}, four, true},
        {{"-DP"}, with_pack, true}, {{"-dp"}, with_pack, true},  {{"  -dp"}, with_pack, true},
        {{"-DP "}, four, true},     {{"-PD"}, with_pack, false}, {{"-P"}, four, false},
        {{"-DX"}, four, true},      {{"-D", "P"}, four, true},   {{"/H"}, {}, false},
        {{"/help"}, {}, false},     {{"-h"}, {}, false},         {{"-HELP"}, {}, false},
        {{"/?"}, {}, false},        {{"?"}, {}, false},          {{"--help"}, {}, false},
        {{"--HELP"}, {}, false},    {{"??"}, four, false},       {{"?x"}, four, false},
    };
    for (const Case& c : cases) {
        std::string what = c.arguments.empty() ? "(none)" : "'" + c.arguments[0] + "'";
        // A help run gives no command and so would leave an older record standing, to be taken for
        // its own.
        remove((dir / "record").c_str());
        // Transfers append, so a history file left from the last case would make the content
        // comparison below fail.
        for (const std::string& name : list_dir(dir / "hist"))
            remove((dir / ("hist/" + name)).c_str());
        // Written anew each time because a case with "-D" has deleted them.
        write_logs();

        RunResult result = vek(c.arguments);
        EXPECT_EQ(result.exit_status, 0) << what;
        EXPECT_EQ(recorded_commands(), c.commands) << what;
        for (int line = 1; line <= 4; ++line) {
            std::string log = dir / ("mail/FERRIX" + std::to_string(line) + ".LOG");
            EXPECT_EQ(exists(log), !c.logs_deleted) << what << " line " << line;
            // Four commands mean transfers without packing. With the fifth, PKZIP's -m has moved
            // the history files into logs.zip, and there is nothing left to compare under these
            // names.
            if (c.commands.size() == 4) {
                EXPECT_EQ(read_file(dir / ("hist/25_03_95.LO" + std::to_string(line))),
                          log_text(line))
                    << what;
            }
        }
        if (c.commands.empty()) {
            EXPECT_TRUE(list_dir(dir / "hist").empty()) << what << ": help touches no file";
        }
    }
}

// The fixed part of a transfer command is 31 characters: "Type " is 5, "FERRIX1.LOG" 11, " >>" 3,
// "25_03_95" 8 and ".LO1" 4. Paths of 50 and 43 make 124, which still runs; one more in either
// path makes 125, and no transfer is given. The cases with an empty path show that the sum counts,
// not the length of one path.
TEST_F(Night, TransferCommandsStopAt124Characters) {
    struct Case {
        size_t home_length, history_length;
        bool runs;
    } cases[] = {{50, 43, true}, {51, 43, false}, {50, 44, false}, {0, 93, true}, {94, 0, false}};
    for (const Case& c : cases) {
        // The slash counts toward the length, so 50 becomes 49 letters and "/". Length 0 is
        // handled apart, as subtracting 1 from an unsigned zero would ask for an enormous string.
        std::string home =
            std::string(c.home_length - (c.home_length ? 1 : 0), 'm') + (c.home_length ? "/" : "");
        std::string history = std::string(c.history_length - (c.history_length ? 1 : 0), 'h') +
                              (c.history_length ? "/" : "");
        // An empty path means the configuration directory itself, which is already there.
        if (!home.empty())
            make_dir(dir / ("cfg/" + home));
        if (!history.empty())
            make_dir(dir / ("cfg/" + history));
        configure(home, history);
        remove((dir / "record").c_str());

        // A command that is too long is left out without failing the night: the exit status stays
        // 0.
        EXPECT_EQ(vek({}).exit_status, 0);
        std::vector<std::string> expected =
            c.runs ? transfers(home, history) : std::vector<std::string>{};
        EXPECT_EQ(recorded_commands(), expected) << c.home_length << " + " << c.history_length;
        if (c.runs) {
            // Checks the test's own arithmetic, so a change in the form of the command cannot
            // quietly move the cases off the limit.
            EXPECT_EQ(expected[0].size(), 31 + c.home_length + c.history_length);
        }
    }
}

// The history path stands twice in the packing command beside 27 fixed characters. A path of 48
// gives 27 + 96 = 123 and fits; 49 gives 125 and does not. Exactly 124 cannot be reached, as the
// length is always odd.
TEST_F(Night, PackingCommandStopsAt124Characters) {
    for (size_t length : {48u, 49u}) {
        std::string history = std::string(length - 1, 'p') + "/";
        make_dir(dir / ("cfg/" + history));
        configure("", history);
        remove((dir / "record").c_str());

        EXPECT_EQ(vek({"-DP"}).exit_status, 0);
        // The transfers are expected at both lengths: with 49 they are only 31 + 49 = 80
        // characters long, so leaving out the packing does not stop them.
        std::vector<std::string> expected = transfers("", history);
        if (length == 48)
            expected.push_back("PKZIP -ex -m " + history + "logs.zip " + history + "*.LO?");
        EXPECT_EQ(recorded_commands(), expected) << length;
    }
}

TEST_F(Night, NamesHistoryFilesAfterTheDate) {
    // Day and month keep their leading zeros, and the day comes first. The start is two seconds
    // before midnight, so all four names must carry the starting date even if the run passes into
    // the next day.
    EXPECT_EQ(vek({}, "1996-01-05 23:59:58").exit_status, 0);
    EXPECT_EQ(recorded_commands(), transfers("../mail/", "../hist/", "05_01_96"));
}

TEST_F(Night, StoresTheLogsByteForByteAndAppendsOnASecondRun) {
    // The length is given because a string built from the literal alone would end at the NUL. The
    // 21 bytes are 10 for the first line, the NUL, the 0x1A, 7 for " binary" and 2 for CR LF. 0x1A
    // is the old DOS end-of-file mark, where a text-minded TYPE would stop.
    write_file(dir / "mail/FERRIX1.LOG", std::string("line one\r\n\0\x1a binary\r\n", 21));
    write_file(dir / "mail/FERRIX2.LOG", "line two\r\n");
    write_file(dir / "mail/FERRIX3.LOG", ""); // an idle line's empty log
    EXPECT_EQ(bundled_vek({}).exit_status, 0);
    EXPECT_EQ(list_dir(dir / "hist"), (std::vector<std::string>{"25_03_95.LO1", "25_03_95.LO2"}));
    EXPECT_EQ(read_file(dir / "hist/25_03_95.LO1"),
              std::string("line one\r\n\0\x1a binary\r\n", 21));
    EXPECT_EQ(read_file(dir / "hist/25_03_95.LO2"), "line two\r\n");

    // The first run had no "-D", so the old log is still there; the new text takes its place, as
    // the second run stores the whole log again after what is in the history.
    write_file(dir / "mail/FERRIX2.LOG", "line two, later\r\n");
    EXPECT_EQ(bundled_vek({"-D"}).exit_status, 0);
    EXPECT_EQ(read_file(dir / "hist/25_03_95.LO2"), "line two\r\nline two, later\r\n");
    // The empty log is deleted too, though nothing of it was stored.
    EXPECT_EQ(list_dir(dir / "mail"), std::vector<std::string>{});
}

// A mailer's private log stays private all the way: the history file made
// for it, and the archive it is packed into, are read by no one the log
// keeps out, whatever the umask.
TEST_F(Night, APrivateLogStaysPrivateInTheHistoryAndTheArchive) {
    VEK_LINUX_ONLY(kLinuxConditions);
    // A history file gets its log's mode less the umask's bits: 0664 under 002 stays 0664, and
    // 0644 under 077 becomes 0600. The archive gets the bits that all its history files share, so
    // 0600 beside 0644 gives 0600, and 0644 beside 0664 gives 0644.
    struct Case {
        const char* what;
        mode_t line_1, line_2; // the logs' modes
        mode_t umask;
        mode_t history_1, history_2, archive;
    } cases[] = {
        {"a private log beside a shared one", 0600, 0644, 022, 0600, 0644, 0600},
        {"the group's logs", 0640, 0640, 022, 0640, 0640, 0640},
        {"the umask narrows shared logs", 0644, 0644, 077, 0600, 0600, 0600},
        {"shared logs as the umask allows", 0644, 0664, 002, 0644, 0664, 0644},
    };
    // Keeps the permission bits and drops the file type. The struct starts zeroed, so a failed
    // stat gives mode 0, which matches no case.
    auto mode_of = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Used before each of the two runs, as "-D" deletes the logs. The modes are set with chmod
        // because, unlike the mode at creation, it is not narrowed by the umask. A failed ASSERT
        // leaves only this lambda, so the umask is still put back further down.
        auto put_logs = [&] {
            for (const std::string& name : list_dir(dir / "hist"))
                remove((dir / ("hist/" + name)).c_str());
            write_file(dir / "mail/FERRIX1.LOG", log_text(1));
            write_file(dir / "mail/FERRIX2.LOG", log_text(2));
            ASSERT_EQ(chmod((dir / "mail/FERRIX1.LOG").c_str(), c.line_1), 0);
            ASSERT_EQ(chmod((dir / "mail/FERRIX2.LOG").c_str(), c.line_2), 0);
        };
        // The umask belongs to the whole process and passes to the programs it starts. It is
        // restored after the second run so that later cases and tests do not inherit it.
        const mode_t before = umask(c.umask);
        put_logs();
        EXPECT_EQ(bundled_vek({"-D"}).exit_status, 0);
        EXPECT_EQ(read_file(dir / "hist/25_03_95.LO1"), log_text(1));
        EXPECT_EQ(mode_of(dir / "hist/25_03_95.LO1"), c.history_1);
        EXPECT_EQ(mode_of(dir / "hist/25_03_95.LO2"), c.history_2);

        put_logs();
        EXPECT_EQ(bundled_vek({"-DP"}).exit_status, 0);
        umask(before);
        EXPECT_EQ(list_dir(dir / "hist"), std::vector<std::string>{"logs.zip"});
        EXPECT_EQ(mode_of(dir / "hist/logs.zip"), c.archive);
        EXPECT_EQ(list_dir(dir / "mail"), std::vector<std::string>{});
    }
}

TEST_F(Night, WithoutConfigurationEverythingIsInTheCurrentDirectory) {
    remove((dir / "cfg/vek.cfg").c_str());
    write_file(dir / "cfg/FERRIX4.LOG", "line four\r\n");
    EXPECT_EQ(bundled_vek({"-D"}).exit_status, 0);
    EXPECT_EQ(list_dir(dir / "cfg"), std::vector<std::string>{"25_03_95.LO4"});
    EXPECT_EQ(read_file(dir / "cfg/25_03_95.LO4"), "line four\r\n");
}

TEST_F(Night, FindsNamesWithoutRegardToCase) {
    // Each name differs in case from what is asked for: the directories from the configuration,
    // vek.cfg by its capitals, the log and the history file by their small letters.
    rename((dir / "hist").c_str(), (dir / "History").c_str());
    // Must come before vek.cfg is renamed: configure() writes the lower-case name, and afterwards
    // there would be two configurations. The backslashes check that DOS separators are taken as
    // well.
    configure("..\\MAIL\\", "..\\HISTORY\\");
    rename((dir / "cfg/vek.cfg").c_str(), (dir / "cfg/VEK.CFG").c_str());
    write_file(dir / "mail/ferrix1.log", "lower case\r\n");
    write_file(dir / "History/25_03_95.lo1", "earlier\r\n");
    EXPECT_EQ(bundled_vek({"-d"}).exit_status, 0);
    // The existing history file is extended under the name it has; a second one in capitals would
    // show up here.
    EXPECT_EQ(list_dir(dir / "History"), std::vector<std::string>{"25_03_95.lo1"});
    EXPECT_EQ(read_file(dir / "History/25_03_95.lo1"), "earlier\r\nlower case\r\n");
    EXPECT_FALSE(exists(dir / "mail/ferrix1.log"));
}

TEST_F(Night, DeletesNoLogWhoseTransferFailed) {
    // The cases break different links of a transfer: the target directory, the target file, the
    // command's length and the interpreter. Each must leave the log whole although "-D" is given.
    struct Case {
        std::string what;
        std::function<void(NightSetup&)> arrange;
        std::map<std::string, std::optional<std::string>> env;
    } cases[] = {
        {"history directory missing",
         [](NightSetup& n) { n.configure("../mail/", "../nohist/"); },
         {}},
        {"read-only history file",
         [](NightSetup& n) {
             write_file(n.dir / "hist/25_03_95.LO1", "earlier\r\n");
             chmod((n.dir / "hist/25_03_95.LO1").c_str(), 0444);
         },
         {}},
        {"command line too long",
         [](NightSetup& n) {
             // This path has 104 characters, so the command would have 31 + 104 + 8 = 143, well
             // over 124. The log must lie in that directory, or its survival would prove nothing.
             std::string home = "../" + std::string(100, 'x') + "/";
             make_dir(n.dir / ("cfg/" + home));
             write_file(n.dir / ("cfg/" + home + "FERRIX1.LOG"), log_text(1));
             n.configure(home, "../hist/");
         },
         {}},
        {"COMSPEC names no program", [](NightSetup&) {}, {{"COMSPEC", "/no/such/COMMAND.COM"}}},
        {"COMSPEC on a drive", [](NightSetup&) {}, {{"COMSPEC", "C:\\COMMAND.COM"}}},
    };
    for (const Case& c : cases) {
        // A fresh setup for each case, not the fixture's, so that one case's read-only file or
        // changed configuration does not reach the next.
        NightSetup night;
        night.write_logs();
        c.arrange(night);
        RunOptions options{
            .cwd = night.dir / "cfg", .env = c.env, .prefix = faketime(march_25_1995)};
        // Only the last two cases choose an interpreter; the others get the same setting as
        // bundled_vek().
        if (!options.env.count("COMSPEC"))
            options.env["COMSPEC"] = std::nullopt;
        RunResult result = run(vek_program(), {"-D"}, options);
        EXPECT_EQ(result.exit_status, 0) << c.what;
        std::string log = c.what == "command line too long"
                              ? night.dir / ("cfg/../" + std::string(100, 'x') + "/FERRIX1.LOG")
                              : night.dir / "mail/FERRIX1.LOG";
        // Stops the test when the log is gone, before its content is read.
        ASSERT_TRUE(exists(log)) << c.what;
        EXPECT_EQ(read_file(log), log_text(1)) << c.what;
    }
}

// An interpreter that the system ends before it finishes (it could not load,
// or it faulted) may say nothing: the night says it, a line for each command
// so ended, and every log stays. One ended from outside with status 0, as
// wine ends a client whose process went away, gives no sign to the night:
// nothing of a log is stored, so every log stays all the same, and the
// tests say that it never ended on its own. Under wine the loader's own
// words are told by the tests, taken out of the night's.
TEST_F(Night, AnInterpreterThatDidNotFinishLeavesEveryLog) {
    if (!on_windows())
        GTEST_SKIP() << "only Windows gives a program that could not load a status of the "
                        "system's; a Linux interpreter that cannot be started fails its start "
                        "(DeletesNoLogWhoseTransferFailed)";
    const std::string ended = "never_loads.exe ended with status 0xC0000135 before it finished\r\n";
    struct Case {
        std::string interpreter;
        int lines_said;    // the night's lines of an interpreter ended so
        std::string tests; // what the tests say of the run, as a pattern
    } cases[] = {
        {"never_loads", 4,
         "^\\[wine\\] wine said while vek\\.exe ran:\n([0-9a-f]+:err:module:[^\n]*"
         "libleft_behind\\.dll[^\n]*\n[0-9a-f]+:err:module:[^\n]*c0000135\n){4}$"},
        {"ended_from_outside", 0,
         "\\[wine\\] vek\\.exe ended with status 0 after [0-9]+ ms, and "
         "ended_from_outside\\.exe \\(4 times\\) began but never ended on its own \\(no end "
         "marker\\): ended from outside, by wine or the system, not by the program\n"},
    };
    for (const Case& c : cases) {
        NightSetup night;
        night.write_logs();
        ::testing::internal::CaptureStderr();
        RunResult result = run(vek_program(), {"-D"},
                               {.cwd = night.dir / "cfg",
                                .env = {{"COMSPEC", test_program(c.interpreter)}},
                                .prefix = faketime(march_25_1995)});
        const std::string tests_said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(result.exit_status, 0) << c.interpreter;
        int lines_said = 0;
        for (std::size_t at = result.out.find(ended); at != std::string::npos;
             at = result.out.find(ended, at + 1))
            ++lines_said;
        EXPECT_EQ(lines_said, c.lines_said) << c.interpreter << ":\n" << result.out;
        EXPECT_EQ(result.err, "") << c.interpreter;
        for (int line = 1; line <= 4; ++line)
            EXPECT_EQ(read_file(night.dir / ("mail/FERRIX" + std::to_string(line) + ".LOG")),
                      log_text(line))
                << c.interpreter << " line " << line;
        EXPECT_EQ(list_dir(night.dir / "hist"), std::vector<std::string>{}) << c.interpreter;
        EXPECT_TRUE(std::regex_search(tests_said, std::regex(c.tests))) << tests_said;
    }
}

// An interpreter whose TYPE stops early (one stops at a NUL byte) appends
// part of a log. The log stays; without -D what was appended is taken back,
// as the next night stores the log whole again. With -D it stays stored and
// noted, and the next night stores only the rest: either way the log ends
// up in the history once.
TEST_F(Night, APartOfALogAppendedIsStoredOnceInTheEnd) {
    VEK_LINUX_ONLY(kShellInterpreter);
    const std::string interpreter = dir / "short-type";
    write_file(interpreter, "#!/bin/sh\n"
                            "set -- $2\n"
                            "[ \"$1\" = Type ] || exit 0\n"
                            "head -c 10 \"$2\" >>\"${3#>>}\"\n");
    chmod(interpreter.c_str(), 0755);
    for (const std::string switches : {"", "-D"}) {
        SCOPED_TRACE("the short night with '" + switches + "'");
        for (const std::string& name : list_dir(dir / "hist"))
            unlink((dir / ("hist/" + name)).c_str());
        write_logs();
        write_file(dir / "hist/25_03_95.LO1", "earlier\r\n");
        RunOptions options{.cwd = dir / "cfg",
                           .env = {{"COMSPEC", interpreter}},
                           .prefix = faketime(march_25_1995)};
        RunResult short_night = run(vek_program(), {switches}, options);
        EXPECT_EQ(short_night.exit_status, 0);
        // Where the night would delete the logs, it says why each stays;
        // without -D none would go, and nothing is said.
        for (int line = 1; line <= 4; ++line)
            EXPECT_EQ(short_night.out.find("FERRIX" + std::to_string(line) +
                                           ".LOG stays: it was not stored whole\r\n") !=
                          std::string::npos,
                      !switches.empty())
                << short_night.out;
        for (int line = 1; line <= 4; ++line)
            EXPECT_EQ(read_file(dir / ("mail/FERRIX" + std::to_string(line) + ".LOG")),
                      log_text(line));
        if (switches.empty()) {
            EXPECT_EQ(list_dir(dir / "hist"), std::vector<std::string>{"25_03_95.LO1"});
            EXPECT_EQ(read_file(dir / "hist/25_03_95.LO1"), "earlier\r\n");
        } else {
            EXPECT_EQ(read_file(dir / "hist/25_03_95.LO1"),
                      "earlier\r\n" + log_text(1).substr(0, 10));
            EXPECT_EQ(read_file(dir / "hist/25_03_95.LO2"), log_text(2).substr(0, 10));
        }

        EXPECT_EQ(bundled_vek({"-D"}).exit_status, 0);
        EXPECT_EQ(read_file(dir / "hist/25_03_95.LO1"), "earlier\r\n" + log_text(1));
        EXPECT_EQ(read_file(dir / "hist/25_03_95.LO2"), log_text(2));
        EXPECT_TRUE(list_dir(dir / "mail").empty());
        EXPECT_EQ(list_dir(dir / "hist"),
                  (std::vector<std::string>{"25_03_95.LO1", "25_03_95.LO2", "25_03_95.LO3",
                                            "25_03_95.LO4"}));
    }
}

TEST_F(Night, KeepsReadOnlyLogsAndLeavesFifosAlone) {
    VEK_LINUX_ONLY(kLinuxConditions);
    write_logs();
    chmod((dir / "mail/FERRIX1.LOG").c_str(), 0444);
    remove((dir / "mail/FERRIX2.LOG").c_str());
    // Opening a FIFO to read waits for a writer, and none comes here, so a night that tried to
    // read it would hang.
    ASSERT_EQ(mkfifo((dir / "mail/FERRIX2.LOG").c_str(), 0644), 0);
    RunResult night = bundled_vek({"-D"});
    EXPECT_EQ(night.exit_status, 0);
    EXPECT_NE(night.out.find("Let's store FERRIX1.LOG\r\nFERRIX1.LOG stays: it may not be "
                             "deleted\r\nFERRIX1.Log Changed"),
              std::string::npos)
        << night.out;
    // The read-only log is stored but stays; the FIFO is neither read nor removed.
    EXPECT_EQ(read_file(dir / "mail/FERRIX1.LOG"), log_text(1));
    EXPECT_EQ(read_file(dir / "hist/25_03_95.LO1"), log_text(1));
    struct stat st;
    // lstat looks at the entry itself, so a link put in the FIFO's place would not pass.
    ASSERT_EQ(lstat((dir / "mail/FERRIX2.LOG").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(list_dir(dir / "mail"), (std::vector<std::string>{"FERRIX1.LOG", "FERRIX2.LOG"}));
    // The note remembers what of the kept log is stored: the next night
    // stores only what comes after, here nothing.
    EXPECT_EQ(list_dir(dir / "hist"), (std::vector<std::string>{".vek-transfer", "25_03_95.LO1",
                                                                "25_03_95.LO3", "25_03_95.LO4"}));
    // The log is still there and read-only. If the note were ignored, this run would append it a
    // second time and the next check would find the text doubled.
    EXPECT_EQ(bundled_vek({"-D"}).exit_status, 0);
    EXPECT_EQ(read_file(dir / "hist/25_03_95.LO1"), log_text(1));
    EXPECT_EQ(read_file(dir / "mail/FERRIX1.LOG"), log_text(1));
}

// Under systemd the night's failures are marked as such in the journal:
// the collector's own, which its screen tells on standard output, are given
// to standard error as well, and the interpreter's and the archiver's carry
// their priority. The screen stays byte for byte, and without the journal
// standard error holds what it always held.
TEST_F(Night, UnderTheJournalTheNightsFailuresAreMarkedAndTheScreenStays) {
    VEK_LINUX_ONLY(kLinuxConditions);
    // Builds the same starting point for both runs, so that their outputs differ only by the
    // journal. Clearing the history also removes the note about the kept log, without which the
    // second run would find nothing new to store.
    auto night = [&](bool journal) {
        for (const std::string& name : list_dir(dir / "hist"))
            remove((dir / ("hist/" + name)).c_str());
        // The last run's copy is read-only, so it is removed before a new one is written.
        remove((dir / "mail/FERRIX1.LOG").c_str());
        write_file(dir / "mail/FERRIX1.LOG", log_text(1));
        chmod((dir / "mail/FERRIX1.LOG").c_str(), 0444);
        // Gives the archiver something to fail on, so that its message can be checked beside those
        // of the collector and the interpreter.
        write_file(dir / "hist/logs.zip", "this is no archive\r\n");
        RunOptions options{.cwd = dir / "cfg",
                           .env = {{"COMSPEC", std::nullopt}, {"JOURNAL_STREAM", std::nullopt}},
                           // The two screens are compared whole, the time of day in them.
                           .prefix = frozen_clock(march_25_1995)};
        options.error_stream_is_journal = journal;
        return run(vek_program(), {"-DP"}, options);
    };
    const RunResult plain = night(false);
    const RunResult marked = night(true);
    EXPECT_EQ(plain.exit_status, 0);
    EXPECT_EQ(marked.exit_status, 0);
    EXPECT_NE(plain.out.find("FERRIX1.LOG stays: it may not be deleted\r\n"), std::string::npos)
        << plain.out;
    EXPECT_EQ(marked.out, plain.out);
    // The collector's notice about FERRIX1.LOG is on the screen alone here; standard error has
    // just the interpreter's and the archiver's messages.
    EXPECT_EQ(plain.err, "File not found - ../mail/FERRIX2.LOG\n"
                         "File not found - ../mail/FERRIX3.LOG\n"
                         "File not found - ../mail/FERRIX4.LOG\n"
                         "pkzip: ../hist/logs.zip is not a zip archive\n");
    EXPECT_EQ(marked.err, "<4>FERRIX1.LOG stays: it may not be deleted\n"
                          "<4>File not found - ../mail/FERRIX2.LOG\n"
                          "<4>File not found - ../mail/FERRIX3.LOG\n"
                          "<4>File not found - ../mail/FERRIX4.LOG\n"
                          "<3>pkzip: ../hist/logs.zip is not a zip archive\n");
}

// There are no logs, so nothing is stored and what changes is the sweep's doing. Of five entries
// just the empty, writable file of today goes; the directory stays although its name fits.
TEST_F(Night, SweepDeletesOnlyEmptyHistoryFiles) {
    write_file(dir / "hist/25_03_95.LO1", "");
    write_file(dir / "hist/25_03_95.LO2", "");
    chmod((dir / "hist/25_03_95.LO2").c_str(), 0444); // read-only: refuses deletion
    write_file(dir / "hist/25_03_95.LO3", "kept\r\n");
    write_file(dir / "hist/24_03_95.LO1", ""); // another day's file is not today's business
    make_dir(dir / "hist/25_03_95.LO4");
    EXPECT_EQ(bundled_vek({}).exit_status, 0);
    EXPECT_EQ(list_dir(dir / "hist"), (std::vector<std::string>{"24_03_95.LO1", "25_03_95.LO2",
                                                                "25_03_95.LO3", "25_03_95.LO4"}));
}

// A first night held up in its first transfer: an interpreter that waits
// for the word to go, then hands the line to the bundled one.
struct HeldNight : NightSetup {
    // The script makes "started" when it is first called, then looks for "go" every 0.02 seconds.
    // Once "go" exists, the later transfers pass straight through. The interpreter's path is a
    // member with an initialiser, so it is set before this body uses it.
    HeldNight() {
        write_file(interpreter, "#!/bin/sh\n"
                                ": > \"" +
                                    (dir / "started") +
                                    "\"\n"
                                    "while [ ! -e \"" +
                                    (dir / "go") +
                                    "\" ]; do sleep 0.02; done\n"
                                    "exec \"" +
                                    command_program() + "\" \"$@\"\n");
        chmod(interpreter.c_str(), 0755);
        write_logs();
    }

    // The run goes on in a child process so that the test can act while it is held. The child
    // leaves by _exit, which skips the destructors and exit handlers it shares with the test. The
    // parent waits up to 500 times 10 ms, five seconds, and returns the pid either way, so callers
    // check for "started" themselves.
    pid_t start_first() {
        pid_t pid = fork();
        if (pid == 0) {
            RunOptions options{.cwd = dir / "cfg",
                               .env = {{"COMSPEC", interpreter}},
                               .prefix = faketime(march_25_1995)};
            _exit(run(vek_program(), {"-D"}, options).exit_status);
        }
        for (int tries = 0; tries < 500 && !exists(dir / "started"); ++tries)
            usleep(10 * 1000);
        return pid;
    }

    std::string interpreter = dir / "held-interpreter";
};

class HeldNightTest : public ::testing::Test, public HeldNight {};

TEST_F(HeldNightTest, ASecondRunWaitsForTheFirst) {
    VEK_LINUX_ONLY(kShellInterpreter);
    pid_t first = start_first();
    ASSERT_TRUE(exists(dir / "started"));
    pid_t second = fork();
    if (second == 0)
        _exit(bundled_vek({"-D"}).exit_status);
    // While the first holds the history directory, the second stores nothing.
    usleep(500000);
    // Half a second gives the second run time to reach the directory. Besides nothing at all, the
    // first run's note is allowed, as it may be written before the transfer it is about.
    EXPECT_TRUE(list_dir(dir / "hist").empty() ||
                list_dir(dir / "hist") == std::vector<std::string>{".vek-transfer"});
    EXPECT_EQ(list_dir(dir / "mail").size(), 4u);
    // Releases the first run; the second can go on when that one has let go of the directory.
    write_file(dir / "go", "");
    int status = 0;
    waitpid(first, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    waitpid(second, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(list_dir(dir / "hist").size(), 4u);
    // Both runs were told to store and delete, yet each log is in the history once: the second
    // found the logs already gone.
    for (int line = 1; line <= 4; ++line)
        EXPECT_EQ(read_file(dir / ("hist/25_03_95.LO" + std::to_string(line))), log_text(line));
    EXPECT_TRUE(list_dir(dir / "mail").empty());
}

// A first run that never lets go holds up the next for two minutes at most:
// then it says so and keeps every log. Its clock runs a thousand times fast.
TEST_F(HeldNightTest, ARunHeldUpPastTheLimitSaysSoAndKeepsEveryLog) {
    VEK_LINUX_ONLY(kShellInterpreter);
    pid_t first = start_first();
    ASSERT_TRUE(exists(dir / "started"));
    RunOptions options{.cwd = dir / "cfg",
                       .env = {{"COMSPEC", std::nullopt}},
                       .prefix = {"faketime", "-f", "+0 x1000"}};
    RunResult second = run(vek_program(), {"-DP"}, options);
    EXPECT_EQ(second.exit_status, 0);
    EXPECT_EQ(second.out, "Another run has held the history directory for two minutes; every "
                          "log stays\r\n");
    EXPECT_EQ(list_dir(dir / "mail").size(), 4u);
    // Giving up covers the packing as well, though "-DP" asked for it.
    EXPECT_FALSE(exists(dir / "hist/logs.zip"));
    // The held script has no time limit of its own, so without this the wait for the first run
    // would never end.
    write_file(dir / "go", "");
    int status = 0;
    waitpid(first, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// What the mailer's user can lock, the history directory itself, holds up
// no night that runs as root: its lock is where only root makes files.
TEST_F(Night, ALockOnTheHistoryDirectoryHoldsUpNoNightOfRoot) {
    write_logs();
    // O_CLOEXEC keeps the descriptor out of the programs started below, so the lock is held by
    // this test alone and ends at close().
    int held = open((dir / "hist").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    // The lock is still held during this run. A night that waited for it would give up in the end
    // and keep its logs, and the checks below would fail.
    EXPECT_EQ(bundled_vek({"-D"}).exit_status, 0);
    close(held);
    EXPECT_EQ(list_dir(dir / "hist").size(), 4u);
    EXPECT_TRUE(list_dir(dir / "mail").empty());
}
