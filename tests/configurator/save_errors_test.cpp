// What the save reports when it cannot write vek.cfg, and what it leaves.
#include "pty_session.h"
#include "test_support.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vek::test;

namespace {

// Drives the configurator through its questions in a scratch directory where saving vek.cfg is
// made to fail, then checks the message, the exit status and the files left behind. Most tests
// pipe their answers through save_into and compare the end of the output with report; the
// descriptor test needs a live terminal session, because its limit changes while the program
// waits. This text differs from the answers save_into gives, so an unwanted write shows up in the
// content. A successful save and the report under the journal are checked as well.
const std::string old_content = "C:\\OLD\\\r\nC:\\OLD\\HIST\\\r\n";

// Starts with the last prompt, so nothing may be printed between the question and the error.
// Redirected answers are not echoed, which is why the line breaks follow the prompt directly.
std::string report(const std::string& message) {
    return "Is this TRUE? (Yes/No) \r\n\r\n" + message +
           " in module VEKCFG   at address 0001:02E4\r\n";
}

// Runs the dialogue from redirected input with `config_dir` as its third
// answer, confirmed.
RunResult save_into(const ScratchDir& dir, const std::string& config_dir, RunOptions options = {}) {
    // The caller's working directory and input are overwritten here; a relative config_dir such as
    // "./" therefore means the scratch directory.
    options.cwd = dir.path();
    options.input = "C:\\MAILER\\\nC:\\LOGS\\\n" + config_dir + "\ny\n";
    return run(vekcfg_program(), {}, options);
}

void expect_ends_with(const std::string& text, const std::string& end) {
    // Without this check a shorter text would make the unsigned subtraction below wrap, and substr
    // would throw. A failure leaves only this helper, so the calling test goes on.
    ASSERT_GE(text.size(), end.size()) << text;
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
}

struct SaveErrorCase {
    std::string name;
    // Runs after vek.cfg with the old content exists, and may be empty.
    std::function<void(const ScratchDir&)> prepare;
    std::string config_dir;
    RunOptions options;
    std::string message;
};

} // namespace

TEST(SaveErrors, EachConditionHasItsMessageAndLeavesTheEarlierFile) {
    VEK_LINUX_ONLY(kLinuxConditions);
    // The 250 n's alone fit the usual Linux limit of 255 for a name; with the 7 characters of
    // vek.cfg joined straight on they make 257. In the last case the new content would be 12 + 10
    // = 22 bytes, over the limit of 8.
    const std::vector<SaveErrorCase> cases = {
        {"missing directory", {}, "missing/", {}, "Path not found"},
        {"missing directory without separator", {}, "missing/sub", {}, "Path not found"},
        {"drive prefix", {}, "C:\\VEK\\", {}, "Path not found"},
        {"a file where the directory should be",
         [](const ScratchDir& dir) { write_file(dir / "plain", "x"); },
         "plain/",
         {},
         "Path not found"},
        {"name longer than the file system takes", {}, std::string(250, 'n'), {}, "Bad file name"},
        {"control character in the name", {}, "cfg\x01", {}, "Bad file name"},
        {"read-only vek.cfg",
         [](const ScratchDir& dir) { chmod((dir / "vek.cfg").c_str(), 0444); },
         "./",
         {},
         "Path/File access error"},
        {"vek.cfg a link to a file elsewhere",
         [](const ScratchDir& dir) {
             make_dir(dir / "elsewhere");
             // The old content moves to the target, so reading vek.cfg through the link must still
             // give it, whether a faulty save wrote through the link or replaced it.
             rename((dir / "vek.cfg").c_str(), (dir / "elsewhere/target").c_str());
             std::filesystem::create_symlink(dir / "elsewhere/target", dir / "vek.cfg");
         },
         "./",
         {},
         "Path/File access error"},
        {"VEK.CFG a dangling link",
         [](const ScratchDir& dir) {
             make_dir(dir / "sub");
             // The target does not exist; a save that followed the link would create sub/made,
             // which the last check of the loop looks for.
             std::filesystem::create_symlink(dir / "sub/made", dir / "sub/VEK.CFG");
         },
         "sub/",
         {},
         "Path/File access error"},
        {"directory named vek.cfg",
         [](const ScratchDir& dir) { make_dir(dir / "sub/VEK.CFG"); },
         "sub/",
         {},
         "Path/File access error"},
        {"file size limit reached", {}, "./", {.file_size_limit = 8}, "Disk full"},
    };
    for (const SaveErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_file(dir / "vek.cfg", old_content);
        if (c.prepare)
            c.prepare(dir);
        // Taken after the preparation, so that what it made is expected and a temporary file left
        // by the failed save is not.
        std::vector<std::string> before = list_dir(dir.path());
        RunResult result = save_into(dir, c.config_dir, c.options);
        // A failed save still exits with 0; only the message tells it from a successful one.
        EXPECT_EQ(result.exit_status, 0);
        expect_ends_with(result.out, report(c.message));
        EXPECT_EQ(read_file(dir / "vek.cfg"), old_content);
        EXPECT_EQ(list_dir(dir.path()), before);
        EXPECT_FALSE(exists(dir / "sub/made"));
    }
}

// A directory the user may not write to: the new file cannot be made beside
// the old one. Root would write anyway, so as root vekcfg runs without its
// capabilities.
TEST(SaveErrors, DirectoryThatMayNotBeWrittenIsPathFileAccessError) {
    VEK_LINUX_ONLY("under wine the wine server opens the files, as root with every capability, so "
                   "a folder that root may not write is made on Linux only");
    RunOptions options;
    // With an empty bounding set, root gains no capabilities when the program is executed, so the
    // directory's mode applies to it too.
    if (geteuid() == 0)
        options.prefix = {"setpriv", "--bounding-set=-all", "--"};
    for (bool had_file : {true, false}) {
        SCOPED_TRACE(had_file ? "vek.cfg there" : "no vek.cfg yet");
        ScratchDir dir;
        make_dir(dir / "locked");
        if (had_file)
            write_file(dir / "locked/vek.cfg", old_content);
        // Comes after the file is written, since the directory then takes no new entries. Mode
        // 0555 keeps reading and searching, which the checks below need.
        ASSERT_EQ(chmod((dir / "locked").c_str(), 0555), 0);
        RunResult result = save_into(dir, "locked/", options);
        EXPECT_EQ(result.exit_status, 0);
        expect_ends_with(result.out, report("Path/File access error"));
        if (had_file) {
            EXPECT_EQ(read_file(dir / "locked/vek.cfg"), old_content);
            EXPECT_EQ(list_dir(dir / "locked"), std::vector<std::string>{"vek.cfg"});
        } else {
            EXPECT_TRUE(list_dir(dir / "locked").empty());
        }
    }
}

// The program is started with room for its libraries; its limit of open
// files is lowered to what it already holds before it saves, and raised
// again once it has reported.
TEST(SaveErrors, NoFreeFileDescriptorIsTooManyFiles) {
    VEK_LINUX_ONLY(kLinuxConditions);
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizers' run-time checks need free descriptors of their own";
#endif
    ScratchDir dir;
    write_file(dir / "vek.cfg", old_content);
    PtySession session(vekcfg_program(), {}, dir.path());
    for (const std::string prompt :
         {"Ferrix' Home Dir: ", "Log History Dir : ", "VEK's dir       : "}) {
        ASSERT_TRUE(session.wait_for(prompt));
        session.send("./\r");
    }
    // At this prompt the program is blocked on input, so the limit changes before the save begins.
    ASSERT_TRUE(session.wait_for("Is this TRUE? (Yes/No) "));
    rlimit original;
    ASSERT_EQ(prlimit(session.pid(), RLIMIT_NOFILE, nullptr, &original), 0);
    // Descriptors 0 to 2 stay usable, but a new one would have to be numbered below 3. The hard
    // limit is kept so that the soft one can be raised again without privilege.
    rlimit held{3, original.rlim_max};
    ASSERT_EQ(prlimit(session.pid(), RLIMIT_NOFILE, &held, nullptr), 0);
    session.send("y\r");
    ASSERT_TRUE(
        session.wait_for("\r\n\r\nToo many files in module VEKCFG   at address 0001:02E4\r\n"))
        << session.screen();
    ASSERT_EQ(prlimit(session.pid(), RLIMIT_NOFILE, &original, nullptr), 0);
    ASSERT_TRUE(session.wait_for("Hit any key to return to system\r\n"));
    EXPECT_EQ(session.press_until_end('k'), 0);
    EXPECT_EQ(read_file(dir / "vek.cfg"), old_content);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"vek.cfg"});
}

// Under systemd the error report is given to the journal as an error too;
// the screen stays byte for byte. The Windows programs never mark a line.
TEST(SaveErrors, UnderTheJournalTheReportIsAnError) {
    // Hides the helper of the same name within this test. No answers are supplied, so the error
    // comes from reading and has another address than a failed save.
    const std::string report = "Input past end of file in module VEKCFG   at address 0001:0146";
    std::string screen;
    // The order matters: the first pass records the screen that the journal pass is compared with.
    for (bool journal : {false, true}) {
        SCOPED_TRACE(journal ? "under the journal" : "no journal");
        ScratchDir dir;
        RunOptions options{.cwd = dir.path(), .env = {{"JOURNAL_STREAM", std::nullopt}}};
        options.error_stream_is_journal = journal;
        RunResult result = run(vekcfg_program(), {}, options);
        EXPECT_EQ(result.exit_status, 0);
        expect_ends_with(result.out, "\r\n" + report + "\r\n");
        if (journal) {
            EXPECT_EQ(result.out, screen);
        }
        screen = result.out;
        // "<3>" is the prefix by which the journal recognises the priority "error".
        EXPECT_EQ(result.err, journal && !on_windows() ? "<3>" + report + "\n" : "");
    }
}

TEST(SaveErrors, ReplacedFileKeepsItsPermissions) {
    VEK_LINUX_ONLY(kLinuxConditions);
    ScratchDir dir;
    write_file(dir / "vek.cfg", old_content);
    chmod((dir / "vek.cfg").c_str(), 0640);
    RunResult result = save_into(dir, "./");
    EXPECT_EQ(result.exit_status, 0);
    expect_ends_with(result.out, "Everything saved!\r\n");
    // The first two answers are stored with CR LF endings; the third only says where the file
    // goes.
    EXPECT_EQ(read_file(dir / "vek.cfg"), "C:\\MAILER\\\r\nC:\\LOGS\\\r\n");
    struct stat st;
    ASSERT_EQ(stat((dir / "vek.cfg").c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and keeps the permission and special bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"vek.cfg"});
}

// A full or read-only file system of its own, in a mount namespace: the
// script prepares it, runs vekcfg and then shows on standard error what the
// file system holds, while it still exists.
TEST(SaveErrors, FullAndReadOnlyFileSystems) {
    VEK_LINUX_ONLY(kLinuxConditions);
    ScratchDir dir;
    make_dir(dir / "fs");
    const std::string mount_point = dir / "fs";
    // Tries the mount first, so that a system without the needed rights skips the test. The mount
    // disappears with its namespace when the shell ends.
    RunResult probe =
        run("unshare", {"-rm", "sh", "-c", "mount -t tmpfs -o size=16k tmpfs \"$0\"", mount_point});
    if (probe.exit_status != 0)
        GTEST_SKIP() << "no mount namespace here: " << probe.err;

    struct Case {
        std::string name;
        // A shell fragment followed by "&&", so it must succeed: dd stops with an error once the
        // 16k are full, hence its "; true".
        std::string prepare;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"disk full", "dd if=/dev/zero of=\"$0/filler\" bs=1k 2>/dev/null; true", "Disk full"},
        {"read-only file system", "mount -o remount,ro \"$0\"", "Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In the script $0 is the mount point and "$@" the vekcfg command. Four backslashes here
        // reach printf as two and the file as one, giving old_content. The status is saved before
        // ls and cat replace it, and both write to standard error because standard output must end
        // with the report.
        std::string script =
            "mount -t tmpfs -o size=16k tmpfs \"$0\" && printf 'C:\\\\OLD\\\\\\r\\n"
            "C:\\\\OLD\\\\HIST\\\\\\r\\n' >\"$0/vek.cfg\" && " +
            c.prepare +
            " && { \"$@\"; status=$?; ls -A \"$0\" >&2; cat \"$0/vek.cfg\" >&2; "
            "exit $status; }";
        RunResult result =
            save_into(dir, mount_point + "/",
                      {.prefix = {"unshare", "-rm", "sh", "-c", script, mount_point}});
        EXPECT_EQ(result.exit_status, 0);
        expect_ends_with(result.out, report(c.message));
        // ls sorts the names, one to a line, so a leftover temporary file would break the exact
        // comparison.
        std::string listing = c.name == "disk full" ? "filler\nvek.cfg\n" : "vek.cfg\n";
        EXPECT_EQ(result.err, listing + old_content);
    }
}
