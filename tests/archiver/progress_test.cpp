// A long file shows how far it has come, on a terminal only: one line
// rewritten in place while its entry is written, and wiped after it.
#include "pty_session.h"
#include "test_support.h"
#include "zip_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace vek::test;

namespace {

// A log of more than 8 MiB.
std::string long_log() {
    const std::string piece = log_lines("busy line", 1000);
    std::string log;
    while (log.size() <= (std::size_t{9} << 20))
        log += piece;
    return log;
}

struct ProgressLine {
    std::vector<int> percents; // as shown, in order
    bool wiped = false;        // blanked, the cursor back at the line's start
    std::string rest;          // what is not the progress line
};

// Takes the progress line of `told` ("Adding NAME") out of what the screen
// received: each showing is "\r" + told + " " + the percent in three places
// + "%", and the wiping "\r", blanks as wide as the line, "\r".
ProgressLine progress_of(const std::string& screen, const std::string& told) {
    ProgressLine found;
    const std::string shown = "\r" + told + " ";
    const std::string wipe = "\r" + std::string(told.size() + 5, ' ') + "\r";
    std::size_t at = 0;
    while (at < screen.size()) {
        if (screen.compare(at, shown.size(), shown) == 0 &&
            at + shown.size() + 4 <= screen.size() && screen[at + shown.size() + 3] == '%') {
            found.percents.push_back(std::stoi(screen.substr(at + shown.size(), 3)));
            at += shown.size() + 4;
        } else if (!found.percents.empty() && screen.compare(at, wipe.size(), wipe) == 0) {
            found.wiped = true;
            at += wipe.size();
        } else {
            found.rest += screen[at++];
        }
    }
    return found;
}

struct Progress : ::testing::Test {
    Progress() { make_dir(hist); }

    // Tonight's files: a short one and a long one, the long one new or
    // extending an entry of the archive.
    void prepare(bool extending) {
        if (extending) {
            write_file(hist + "/25_03_95.LO2", log_lines("first run", 10));
            ASSERT_EQ(run(pkzip_program(), {"-m", "logs.zip", "*.LO?"}, {.cwd = hist}).exit_status,
                      0);
        }
        write_file(hist + "/25_03_95.LO1", log_lines("line 1", 10));
        write_file(hist + "/25_03_95.LO2", log);
    }

    std::string told(bool extending) const {
        return extending ? "Extending 25_03_95.LO2" : "Adding 25_03_95.LO2";
    }

    void expect_stored(bool extending) {
        EXPECT_TRUE(unzip_tests_good(archive));
        EXPECT_EQ(unzip_content(archive, "25_03_95.LO2"),
                  extending ? log_lines("first run", 10) + log : log);
    }

    const std::string log = long_log();
    ScratchDir dir;
    std::string hist = dir / "hist";
    std::string archive = dir / "hist/logs.zip";
};

} // namespace

TEST_F(Progress, OnATerminalALongFileShowsHowFarItHasCome) {
    VEK_LINUX_ONLY(kTerminal);
    for (bool extending : {false, true}) {
        SCOPED_TRACE(told(extending));
        for (const std::string& name : list_dir(hist))
            unlink((hist + "/" + name).c_str());
        prepare(extending);
        RunResult result =
            run_on_terminal(pkzip_program(), {"-m", "logs.zip", "*.LO?"}, {.cwd = hist});
        ASSERT_EQ(result.exit_status, 0) << result.out;
        const ProgressLine progress = progress_of(result.out, told(extending));
        // What stays is what a pipe gets, byte for byte; the short file
        // shows no progress.
        EXPECT_EQ(progress.rest, "Adding 25_03_95.LO1\n" + told(extending) + "\n");
        ASSERT_GE(progress.percents.size(), 2u) << result.out;
        EXPECT_EQ(progress.percents.front(), 0);
        EXPECT_EQ(progress.percents.back(), 100);
        EXPECT_TRUE(std::is_sorted(progress.percents.begin(), progress.percents.end()) &&
                    std::adjacent_find(progress.percents.begin(), progress.percents.end()) ==
                        progress.percents.end())
            << "each percent once, rising";
        EXPECT_TRUE(progress.wiped);
        // The line is wiped last, after everything else the run wrote.
        const std::string wipe = "\r" + std::string(told(extending).size() + 5, ' ') + "\r";
        EXPECT_EQ(result.out.substr(result.out.size() - wipe.size()), wipe);
        expect_stored(extending);
    }
}

TEST_F(Progress, WhereStandardOutputIsNoTerminalNothingChanges) {
    for (bool extending : {false, true}) {
        SCOPED_TRACE(told(extending));
        for (const std::string& name : list_dir(hist))
            unlink((hist + "/" + name).c_str());
        prepare(extending);
        RunResult piped = run(pkzip_program(), {"-m", "logs.zip", "*.LO?"}, {.cwd = hist});
        ASSERT_EQ(piped.exit_status, 0) << piped.err;
        EXPECT_EQ(piped.out, "Adding 25_03_95.LO1\n" + told(extending) + "\n");
        EXPECT_EQ(piped.err, "");
        expect_stored(extending);
    }
}

// Standard error on the terminal is not enough: the lines that name the
// files went to a file, and the terminal gets nothing.
TEST_F(Progress, StandardOutputInAFileGetsNoProgressNorDoesTheTerminal) {
    VEK_LINUX_ONLY(kTerminal);
    prepare(false);
    const std::string saved = dir / "out";
    const int out = open(saved.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    PtySession session(pkzip_program(), {"-m", "logs.zip", "*.LO?"}, hist, -1, out);
    close(out);
    EXPECT_EQ(session.finish(), 0);
    EXPECT_EQ(session.screen(), "");
    EXPECT_EQ(read_file(saved), "Adding 25_03_95.LO1\nAdding 25_03_95.LO2\n");
    expect_stored(false);
}
