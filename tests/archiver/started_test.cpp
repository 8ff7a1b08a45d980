// How the tests see a program they started end: one status whichever call
// reaps it, and, under wine, a run that never reached the program told apart
// from the program's own failure and started once more.
#include "test_support.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <unistd.h>

using namespace vek::test;

namespace {

const std::string kUsage = "usage: pkzip [-ex] [-m] ARCHIVE PATTERN...\n";

// Polls until the program has ended, as a test that checks it runs still.
void until_ended(Started& started) {
    for (int tries = 0; tries < 3000 && !started.has_ended(); ++tries)
        usleep(10 * 1000);
    ASSERT_TRUE(started.has_ended()) << started.ending();
}

} // namespace

TEST(StartedPrograms, WaitGivesTheStatusHasEndedReaped) {
    ScratchDir dir;
    Started started = start(pkzip_program(), {}, {.cwd = dir.path()}, dir / "run");
    ASSERT_GT(started.pid, 0);
    until_ended(started);
    EXPECT_EQ(started.wait(), 1);
    EXPECT_EQ(started.wait(), 1) << "a second wait gives the same status";
    EXPECT_TRUE(std::regex_match(started.ending(),
                                 std::regex("pkzip(\\.exe)? ended with status 1 after [0-9]+ ms")))
        << started.ending();
    EXPECT_EQ(read_messages(dir / "run.err") + read_messages(dir / "run.out"), kUsage);
}

TEST(StartedPrograms, AProgramThatEndsInsteadOfStoppingKeepsItsStatus) {
    ScratchDir dir;
    ScratchDir control;
    Started started =
        start(test_program("pkzip_crashable"), {},
              {.cwd = dir.path(), .env = stop_at("entry-written", control / "go")}, dir / "run");
    ASSERT_GT(started.pid, 0);
    EXPECT_FALSE(has_stopped(started, control / "go"));
    EXPECT_TRUE(started.has_ended());
    EXPECT_EQ(started.wait(), 1);
}

TEST(StartedPrograms, AStatusOfZeroIsNotTakenForAnother) {
    ScratchDir dir;
    write_file(dir / "25_03_95.LO1", "a line\r\n");
    Started started =
        start(pkzip_program(), {"-m", "logs.zip", "*.LO?"}, {.cwd = dir.path()}, dir / "run");
    until_ended(started);
    EXPECT_EQ(started.wait(), 0) << read_messages(dir / "run.err");
    EXPECT_EQ(read_messages(dir / "run.out"), "Adding 25_03_95.LO1\n");
}

// A program that has ended and been reaped is not killed: its process id may
// be another's by then. Here a program still running takes the id over.
TEST(StartedPrograms, AKillOfAProgramThatEndedReachesNoOther) {
    ScratchDir dir;
    Started ended = start(pkzip_program(), {}, {.cwd = dir.path()}, dir / "ended");
    EXPECT_EQ(ended.wait(), 1);
    Started other = start("sleep", {"60"}, {.cwd = dir.path()}, dir / "other");
    ended.pid = other.pid;
    kill_now(ended);
    usleep(100 * 1000);
    EXPECT_FALSE(other.has_ended()) << other.ending();
    EXPECT_EQ(ended.wait(), 1);
    kill_now(other);
    EXPECT_EQ(other.wait(), 128 + 9);
}

// A program that writes no start marker where the tests' copies do stands
// for one that wine ended while it loaded: its failure is said as wine's,
// with what the run wrote on standard error (where wine's loader says why),
// and it is started once more, once.
class NeverBegan : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!on_windows())
            GTEST_SKIP() << "only wine ends a program before it begins";
        make_dir(dir / "tests/windows");
        unmarked = dir / "tests/windows/pkzip.exe";
        std::filesystem::copy_file(std::string(std::getenv("VEK_WINDOWS_BUILD")) + "/bin/pkzip.exe",
                                   unmarked);
    }
    ScratchDir dir;
    std::string unmarked;
};

const std::regex kTriedAgain(
    "\\[wine\\] pkzip\\.exe ended with status 1 after [0-9]+ ms before it began \\(no start "
    "marker\\): wine's failure, not the program's; starting it once more\n"
    "\\[wine\\] it said:\n"
    "usage: pkzip \\[-ex\\] \\[-m\\] ARCHIVE PATTERN\\.\\.\\.\n"
    "\\[wine\\] pkzip\\.exe ended with status 1 after [0-9]+ ms\n");

TEST_F(NeverBegan, ARunIsSaidAsWinesAndTriedOnceMore) {
    ::testing::internal::CaptureStderr();
    RunResult result = run(unmarked, {}, {.cwd = dir.path()});
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out + result.err, kUsage) << "the usage of the second run alone";
    EXPECT_TRUE(std::regex_search(said, kTriedAgain)) << said;
}

TEST_F(NeverBegan, AStartedProgramIsSaidAsWinesAndTriedOnceMore) {
    ::testing::internal::CaptureStderr();
    Started started = start(unmarked, {}, {.cwd = dir.path()}, dir / "run");
    const int status = started.wait();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(read_messages(dir / "run.err") + read_messages(dir / "run.out"), kUsage);
    EXPECT_TRUE(std::regex_search(said, kTriedAgain)) << said;
}

TEST_F(NeverBegan, AKilledProgramIsNotStartedAgain) {
    ScratchDir control;
    ::testing::internal::CaptureStderr();
    write_file(dir / "25_03_95.LO1", "a line\r\n");
    Started started =
        start(unmarked, {"-m", "logs.zip", "*.LO?"}, {.cwd = dir.path()}, dir / "run");
    kill_now(started);
    const int status = started.wait();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 128 + 9);
    EXPECT_EQ(said.find("starting it once more"), std::string::npos) << said;
}

// Wine gives status 0 for a client that went away, so a run that says
// success without its start marker is wine's as well. (vekcfg ends with
// status 0 whatever its input.)
TEST_F(NeverBegan, ARunThatSaysSuccessIsSaidAsWinesToo) {
    const std::string vekcfg = dir / "tests/windows/vekcfg.exe";
    std::filesystem::copy_file(std::string(std::getenv("VEK_WINDOWS_BUILD")) + "/bin/vekcfg.exe",
                               vekcfg);
    ::testing::internal::CaptureStderr();
    RunResult result = run(vekcfg, {}, {.cwd = dir.path(), .input = "\n\n\nN\n"});
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(std::regex_search(
        said, std::regex("^\\[wine\\] vekcfg\\.exe ended with status 0 after [0-9]+ ms before it "
                         "began \\(no start marker\\): wine's failure, not the program's; "
                         "starting it once more\n$")))
        << said;
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"tests"}) << "nothing saved";
}
