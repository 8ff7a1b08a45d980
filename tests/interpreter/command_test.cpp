// The bundled command interpreter, run as the collector runs it.
#include "file_system.h"
#include "stored_part.h"
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace vek::test;

namespace {

// The whole line travels as one argument after /C, so splitting it into words, names and
// redirections is left to the interpreter.
RunResult command(const std::string& line, RunOptions options = {}) {
    return run(command_program(), {"/C", line}, options);
}

} // namespace

// The first command makes the target, the second must find it again. The names are typed in other
// letters than the files bear (ferrix1.log, .lo1), so both commands also depend on matching
// without regard to case.
TEST(TypeAppend, CreatesTargetAndAppendsBehindItsContent) {
    ScratchDir dir;
    write_file(dir / "FERRIX1.LOG", "first night\r\n");
    RunOptions options{.cwd = dir.path()};
    RunResult created = command("Type ferrix1.log >>25_03_95.LO1", options);
    EXPECT_EQ(created.exit_status, 0) << created.err;
    EXPECT_EQ(read_file(dir / "25_03_95.LO1"), "first night\r\n");

    // The length is given because a string built from the bare literal would stop at the NUL: 6 +
    // 1 + 5 + 1 + 2 = 15 bytes. With the 13 of the first night the history comes to 28.
    write_file(dir / "FERRIX1.LOG", std::string("second\0night\x1a\r\n", 15));
    // No working directory is set here: both names carry their full folder, joined to the file
    // name by a backslash.
    RunResult appended =
        command("TYPE " + dir.path() + "\\FERRIX1.LOG >>" + dir.path() + "\\25_03_95.lo1");
    EXPECT_EQ(appended.exit_status, 0) << appended.err;
    // Every byte, NUL and Ctrl-Z included, behind what was there.
    EXPECT_EQ(read_file(dir / "25_03_95.LO1"),
              std::string("first night\r\nsecond\0night\x1a\r\n", 28));
}

TEST(TypeAppend, CopiesLargeFilesWhole) {
    ScratchDir dir;
    std::string big;
    // The loop stops at the first line that reaches 3 MiB (3145728 bytes). The running number
    // makes each line different, so a block lost, doubled or out of place shows in the comparison.
    for (int i = 0; big.size() < (3u << 20); ++i)
        big += "+ 22 Dec 02:14:07 line " + std::to_string(i) + "\r\n";
    write_file(dir / "big.log", big);
    write_file(dir / "hist", "head\r\n");
    RunResult result = command("TYPE big.log >>hist", {.cwd = dir.path()});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_file(dir / "hist"), "head\r\n" + big);
}

// Each case plants its files, runs one line and expects status 1, the exact message and an
// unchanged list of names. The list does not show a change of content; ReadOnlyTargetKeepsItsBytes
// looks at that.
TEST(TypeAppend, RefusalsLeaveTheTargetAsItWas) {
    struct Case {
        std::string what;
        std::function<void(const ScratchDir&)> arrange;
        std::string line;
        std::string message;
    } cases[] = {
        {"missing source", [](const ScratchDir&) {}, "TYPE FERRIX1.LOG >>h.LO1",
         "File not found - FERRIX1.LOG\n"},
        {"hidden source", [](const ScratchDir& d) { write_file(d / ".FERRIX1.LOG", "x"); },
         "TYPE .FERRIX1.LOG >>h.LO1", "File not found - .FERRIX1.LOG\n"},
        {"directory as source", [](const ScratchDir& d) { make_dir(d / "FERRIX1.LOG"); },
         "TYPE FERRIX1.LOG >>h.LO1", "File not found - FERRIX1.LOG\n"},
        {"missing target directory",
         [](const ScratchDir& d) { write_file(d / "FERRIX1.LOG", "x"); },
         "TYPE FERRIX1.LOG >>nodir\\h.LO1", "Path not found - nodir\\h.LO1\n"},
        {"drive in target", [](const ScratchDir& d) { write_file(d / "FERRIX1.LOG", "x"); },
         "TYPE FERRIX1.LOG >>C:\\LOGS\\h.LO1", "Path not found - C:\\LOGS\\h.LO1\n"},
        {"read-only target",
         [](const ScratchDir& d) {
             write_file(d / "FERRIX1.LOG", "x");
             write_file(d / "h.LO1", "kept");
             // The content goes in first and the write bits come off afterwards.
             chmod((d / "h.LO1").c_str(), 0444);
         },
         "TYPE FERRIX1.LOG >>h.LO1", "Access denied - h.LO1\n"},
        {"FIFO as target",
         [](const ScratchDir& d) {
             write_file(d / "FERRIX1.LOG", "x");
             // Opening a FIFO for writing normally waits for a reader, and there is none here, so
             // the command has to refuse it without hanging.
             mkfifo((d / "h.LO1").c_str(), 0644);
         },
         "TYPE FERRIX1.LOG >>h.LO1", "Access denied - h.LO1\n"},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case, so that a target planted by one is not found by the next.
        ScratchDir dir;
        c.arrange(dir);
        // Listed after the planting and before the run, so the planted files count as what was
        // there and only the command's own doing can make a difference.
        std::vector<std::string> before = list_dir(dir.path());
        RunResult result = command(c.line, {.cwd = dir.path()});
        EXPECT_EQ(result.exit_status, 1) << c.what;
        EXPECT_EQ(result.err, c.message) << c.what;
        EXPECT_EQ(list_dir(dir.path()), before) << c.what << ": no file made or removed";
    }
}

// The same refusal as in the table above, but read back: a target opened with truncation or partly
// written would keep its name and still lose its bytes.
TEST(TypeAppend, ReadOnlyTargetKeepsItsBytes) {
    ScratchDir dir;
    write_file(dir / "FERRIX1.LOG", "new");
    write_file(dir / "h.LO1", "kept");
    chmod((dir / "h.LO1").c_str(), 0444);
    EXPECT_EQ(command("TYPE FERRIX1.LOG >>h.LO1", {.cwd = dir.path()}).exit_status, 1);
    EXPECT_EQ(read_file(dir / "h.LO1"), "kept");
}

// The target would grow to 1000 + 200000 = 201000 bytes, well past the limit of 65536, so the copy
// fails with at most 64536 bytes appended. The history must then be back at its first 1000 bytes,
// not left with part of a log.
TEST(TypeAppend, FullDiskRollsTheTargetBack) {
    VEK_LINUX_ONLY(kFileSizeLimit);
    ScratchDir dir;
    write_file(dir / "FERRIX1.LOG", std::string(200000, 'L'));
    write_file(dir / "h.LO1", std::string(1000, 'H'));
    // The file-size limit stands in for a disk that fills part-way.
    RunResult result =
        command("TYPE FERRIX1.LOG >>h.LO1", {.cwd = dir.path(), .file_size_limit = 65536});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "Insufficient disk space - h.LO1\n");
    EXPECT_EQ(read_file(dir / "h.LO1"), std::string(1000, 'H'));
    // The log must outlive the failed copy, since the history does not hold it.
    EXPECT_EQ(read_file(dir / "FERRIX1.LOG"), std::string(200000, 'L'));
}

// A history is read by no more users than the log it holds: the log's
// group and others bits narrow the target, whatever the umask, and never
// widen it; its owner may always write it.
TEST(TypeAppend, TheTargetIsNoWiderThanTheSource) {
    VEK_LINUX_ONLY(kLinuxConditions);
    // A new target gets read and write for its owner, and for the others what both the source and
    // the umask allow, less writing by all: 0666 under umask 0 gives 0664, 0444 under 022 gives
    // 0644. A target already there keeps only the group and others bits the source has too; the
    // umask does not touch it, as 06664 becoming 0664 under 022 shows.
    struct Case {
        const char* what;
        mode_t source;
        std::optional<mode_t> target; // a target there already, of this mode
        mode_t umask;
        mode_t afterwards;
    } cases[] = {
        {"a private log makes a private history", 0600, std::nullopt, 022, 0600},
        {"a group's log stays the group's", 0640, std::nullopt, 022, 0640},
        {"the umask narrows further", 0644, std::nullopt, 077, 0600},
        {"a shared log, as the umask allows", 0644, std::nullopt, 022, 0644},
        {"never writable by all", 0666, std::nullopt, 0, 0664},
        {"a read-only log leaves the history writable", 0444, std::nullopt, 022, 0644},
        {"a private log narrows a history there", 0600, 0644, 022, 0600},
        {"a shared log never widens one", 0644, 0600, 022, 0600},
        {"set-id bits go", 0664, 06664, 022, 0664},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        write_file(dir / "FERRIX1.LOG", "+ 25 Mar 02:11:07 CONNECT\r\n");
        // Set by chmod because the umask would narrow a mode given at creation; the case needs
        // exactly this one.
        ASSERT_EQ(chmod((dir / "FERRIX1.LOG").c_str(), c.source), 0);
        if (c.target) {
            write_file(dir / "25_03_95.LO1", "earlier\r\n");
            ASSERT_EQ(chmod((dir / "25_03_95.LO1").c_str(), *c.target), 0);
        }
        // The umask belongs to the whole process and is inherited by the program it starts. It is
        // changed only once the files are planted, so that it bears on the command alone.
        const mode_t before = umask(c.umask);
        RunResult result = command("TYPE FERRIX1.LOG >>25_03_95.LO1", {.cwd = dir.path()});
        // Put back before the first assertion that can leave the test, or a failure would hand
        // this umask to the tests that follow.
        umask(before);
        ASSERT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(read_file(dir / "25_03_95.LO1"),
                  std::string(c.target ? "earlier\r\n" : "") + "+ 25 Mar 02:11:07 CONNECT\r\n");
        struct stat st;
        ASSERT_EQ(stat((dir / "25_03_95.LO1").c_str(), &st), 0);
        // The mask drops the file type from st_mode but keeps the set-id and sticky bits, so a
        // set-id bit left behind fails the comparison.
        EXPECT_EQ(st.st_mode & 07777, c.afterwards);
    }
}

// Under systemd each message carries the journal's priority: a line with no
// log tonight is a warning, a log that cannot be stored an error. Nothing
// changes where standard error is not the stream JOURNAL_STREAM names; the
// Windows programs never mark a line.
TEST(Messages, UnderTheJournalEachCarriesItsPriority) {
    // The priority is the mark expected in front of the message under the journal. Each line runs
    // twice, with and without the journal, and the rest of the message must be the same both
    // times.
    struct Case {
        const char* what;
        std::string line;
        std::string message;
        const char* priority;
    } cases[] = {
        {"no log to store", "TYPE FERRIX1.LOG >>h.LO1", "File not found - FERRIX1.LOG\n", "<4>"},
        {"no history directory", "TYPE FERRIX2.LOG >>nodir\\h.LO1",
         "Path not found - nodir\\h.LO1\n", "<3>"},
        {"no such program", "NOSUCHPROGRAM -x", "Bad command or file name\n", "<3>"},
    };
    for (const Case& c : cases) {
        for (bool journal : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (journal ? ", under the journal" : ""));
            ScratchDir dir;
            // FERRIX2.LOG is there so that the second case fails on its missing folder and not on
            // its source; FERRIX1.LOG is left out, which is what the first case needs.
            write_file(dir / "FERRIX2.LOG", "x");
            // The variable is given no value here, so that one the test run itself inherited from
            // systemd does not decide the outcome.
            RunOptions options{.cwd = dir.path(), .env = {{"JOURNAL_STREAM", std::nullopt}}};
            options.error_stream_is_journal = journal;
            RunResult result = command(c.line, options);
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_EQ(result.out, "");
            // Under the journal on Linux the first case reads "<4>File not found - FERRIX1.LOG";
            // in the other runs the same text stands without the mark.
            EXPECT_EQ(result.err,
                      (journal && !on_windows() ? std::string(c.priority) : "") + c.message);
        }
    }
}

TEST(TypeScreen, TypesToStandardOutput) {
    ScratchDir dir;
    write_file(dir / "a.txt", "hello\r\n");
    RunResult result = command("type A.TXT", {.cwd = dir.path()});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "hello\r\n");
}

TEST(Program, FoundWithoutRegardToCaseOnPathThenBesideTheInterpreter) {
    VEK_LINUX_ONLY("the programs it finds are shell scripts, and command.exe starts .exe files "
                   "only (tested on Windows by the unit tests)");
    ScratchDir dir;
    make_dir(dir / "bin");
    // The script writes each argument followed by a bar, so the borders between arguments can be
    // seen. It takes its own folder from $0 and puts the file one level up, in the scratch folder,
    // wherever it was started from.
    write_file(dir / "bin/tool", "#!/bin/sh\nprintf '%s|' \"$@\" > \"${0%/*}/../ran\"\n");
    chmod((dir / "bin/tool").c_str(), 0755);
    // TOOL has to match the file tool in the one folder PATH names. Four arguments go in, so four
    // bars are expected, with the backslashes and the wildcard untouched.
    RunResult result = command("TOOL -ex -m C:\\LOGS\\logs.zip *.LO?",
                               {.cwd = dir.path(), .env = {{"PATH", dir / "bin"}}});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // The arguments arrive as written: no wildcard or variable is expanded.
    EXPECT_EQ(read_file(dir / "ran"), "-ex|-m|C:\\LOGS\\logs.zip|*.LO?|");
}

// PATH names only the empty scratch folder, so a program of that name on the machine's own path
// cannot be picked up. The second run leaves out /C and must get the usage line instead of having
// its words run as a command.
TEST(Program, MissingProgramOrBadUse) {
    ScratchDir dir;
    RunResult missing =
        command("NOSUCHPROGRAM a b", {.cwd = dir.path(), .env = {{"PATH", dir.path()}}});
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_EQ(missing.err, "Bad command or file name\n");

    RunResult no_switch = run(command_program(), {"TYPE", "a"}, {.cwd = dir.path()});
    EXPECT_EQ(no_switch.exit_status, 1);
    EXPECT_EQ(no_switch.err, "usage: command /C COMMAND-LINE\n");
}

// A program that the system ends before it finishes gives no word of its
// own: the interpreter says it, with the status, and fails.
TEST(Program, OneTheSystemEndedIsSaid) {
    if (!on_windows())
        GTEST_SKIP() << "only Windows gives a program that could not load a status of the "
                        "system's; a Linux program that cannot be started fails its start "
                        "(MissingProgramOrBadUse)";
    ScratchDir dir;
    // A name with a folder is found as it stands; on drive Z: this is the
    // Linux path.
    const std::string program = test_program("never_loads");
    RunResult result = command(program + " -ex -m logs.zip *.LO?", {.cwd = dir.path()});
    // The interpreter fails with its own status 1; the system's status appears only in the
    // message, which names the program without its folder or arguments.
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "never_loads.exe ended with status 0xC0000135 before it finished\n");
}

// A source or a target that is a link, whatever it points to, is never read
// or written through: the link and what it points to stay as they were.
TEST(TypeAppend, LinksUnderEitherNameAreNotFollowed) {
    // A refused source is reported as not found and a refused target as access denied, whether the
    // link leads to a file or to nothing.
    VEK_LINUX_ONLY(kSymbolicLinks);
    struct Case {
        std::string what;
        std::string link;   // the planted link, in the working directory
        std::string points; // what it points to, relative to the scratch
        std::string line;
        std::string message;
    } cases[] = {
        {"source a link to a root-only file", "FERRIX1.LOG", "outside/secret",
         "TYPE FERRIX1.LOG >>h.LO1", "File not found - FERRIX1.LOG\n"},
        {"source in other letters a link", "ferrix1.log", "outside/secret",
         "TYPE FERRIX1.LOG >>h.LO1", "File not found - FERRIX1.LOG\n"},
        {"source typed to the screen through a link", "FERRIX1.LOG", "outside/secret",
         "TYPE FERRIX1.LOG", "File not found - FERRIX1.LOG\n"},
        {"target a link to an outside file", "h.LO1", "outside/canary", "TYPE real.log >>h.LO1",
         "Access denied - h.LO1\n"},
        {"target in other letters a link", "h.lo1", "outside/canary", "TYPE real.log >>h.LO1",
         "Access denied - h.LO1\n"},
        {"target of a replacing redirection a link", "h.LO1", "outside/canary",
         "TYPE real.log >h.LO1", "Access denied - h.LO1\n"},
        {"target a dangling link", "h.LO1", "outside/made", "TYPE real.log >>h.LO1",
         "Access denied - h.LO1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        make_dir(dir / "work");
        make_dir(dir / "outside");
        write_file(dir / "outside/canary", "canary\n");
        write_file(dir / "outside/secret", "secret\n");
        chmod((dir / "outside/secret").c_str(), 0600);
        write_file(dir / "work/real.log", "log\r\n");
        // The link holds a full path. For the dangling case outside/made does not exist, and
        // symlink makes the link all the same.
        ASSERT_EQ(symlink((dir / c.points).c_str(), (dir / ("work/" + c.link)).c_str()), 0);
        RunResult result = command(c.line, {.cwd = dir / "work"});
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, c.message);
        // Catches the secret reaching the screen in the case that has no redirection.
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(read_file(dir / "outside/canary"), "canary\n");
        EXPECT_EQ(read_file(dir / "outside/secret"), "secret\n");
        // A dangling link followed while creating the target would leave a file named made here.
        EXPECT_EQ(list_dir(dir / "outside"), (std::vector<std::string>{"canary", "secret"}));
        // The link is still there and no h.LO1 was made for a refused source. The expected names
        // stand in sorted order, which holds because each link name used here comes before
        // real.log.
        EXPECT_EQ(list_dir(dir / "work"), (std::vector<std::string>{c.link, "real.log"}));
    }
}

// The directory part of a name may be a link: whoever wrote the name chose it.
TEST(TypeAppend, DirectoriesThatAreLinksAreFollowed) {
    // Here the links are m and h, the folders in front of the names, while the files themselves
    // are plain. Reading the result through hist shows that the copy landed in the real folder.
    ScratchDir dir;
    make_dir(dir / "mail");
    make_dir(dir / "hist");
    write_file(dir / "mail/FERRIX1.LOG", "log\r\n");
    ASSERT_EQ(symlink((dir / "mail").c_str(), (dir / "m").c_str()), 0);
    ASSERT_EQ(symlink((dir / "hist").c_str(), (dir / "h").c_str()), 0);
    RunResult result = command("TYPE m\\FERRIX1.LOG >>h\\25_03_95.LO1", {.cwd = dir.path()});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_file(dir / "hist/25_03_95.LO1"), "log\r\n");
}

// The collector tells the interpreter what of a kept log the history holds
// already; the copy begins where that part ends, but only where the part is
// proved of the very log it copies: anything else is copied whole.
TEST(TypeAppend, ACopyBeginsWhereAPartProvedOfTheSourceEnds) {
    VEK_LINUX_ONLY("the part is made by this system's file layer, whose identity a Windows "
                   "program under wine does not share");
    const std::string stored = "+ 25 Mar 02:14:07 CONNECT\r\n";
    const std::string after = "+ 25 Mar 04:00:00 HANGUP\r\n";
    // What the interpreter is told through the environment: nothing, a true part, a part with one
    // field spoiled, or text that does not parse.
    enum class Told { nothing, the_part, another_crc, another_inode, not_a_part };
    struct Case {
        const char* what;
        Told told;
        std::string appended;
    } cases[] = {
        {"nothing told: the whole log", Told::nothing, stored + after},
        {"the part, proved: what came after it", Told::the_part, after},
        {"a part whose bytes are not the log's: the whole log", Told::another_crc,
         stored + after},
        {"a part of another file: the whole log", Told::another_inode, stored + after},
        {"text that is no part: the whole log", Told::not_a_part, stored + after},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        // The log is 27 stored bytes and 26 later ones, and the history already holds the 27. A
        // proved part adds 26 bytes, for 53 in all; otherwise all 53 are added, for 80, so the
        // stored line stands there twice.
        write_file(dir / "FERRIX1.LOG", stored + after);
        write_file(dir / "25_03_95.LO1", stored);
        vek::Directory directory = vek::Directory::open(dir.path());
        // The identity comes from the log and the checksum from the history. They agree because
        // the history's first 27 bytes are also the log's; the cases below spoil one or the other.
        vek::StoredPart part{directory.status("FERRIX1.LOG").identity, stored.size(),
                             vek::crc_of(directory.open_for_reading("25_03_95.LO1"),
                                         stored.size())};
        RunOptions options{.cwd = dir.path()};
        switch (c.told) {
        case Told::nothing:
            options.env[vek::stored_part_variable] = std::nullopt;
            break;
        case Told::the_part:
            options.env[vek::stored_part_variable] = vek::text_of(part);
            break;
        case Told::another_crc:
            // Turning one bit over is sure to give a different checksum, while the file and the
            // length stay right. The part must be changed before it is made into text.
            part.crc ^= 1;
            options.env[vek::stored_part_variable] = vek::text_of(part);
            break;
        case Told::another_inode:
            part.file.inode += 1;
            options.env[vek::stored_part_variable] = vek::text_of(part);
            break;
        case Told::not_a_part:
            options.env[vek::stored_part_variable] = "12 34 x";
            break;
        }
        RunResult result = command("TYPE FERRIX1.LOG >>25_03_95.LO1", options);
        // A part that proves nothing is no error: the command still succeeds, and storing a line
        // twice is preferred to losing one.
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(read_file(dir / "25_03_95.LO1"), stored + c.appended);
        EXPECT_EQ(read_file(dir / "FERRIX1.LOG"), stored + after);
    }
}
