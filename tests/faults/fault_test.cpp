// Runs of the collector that are killed, starved of disk or doubled: the
// mailer's logs survive all of it.
#include "test_support.h"

#include <gtest/gtest.h>
#include <iostream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vek::test;

namespace {

std::string campaign() {
    return std::string(VEK_SOURCE_DIR) + "/tests/faults/campaign";
}

// A log of about `size` bytes whose lines are all different, as a mailer's are.
std::string log_text(int line, size_t size, int night) {
    std::string text;
    for (int call = 0; text.size() < size; ++call)
        text += "+ 25 Mar 02:14:07 night " + std::to_string(night) + " line " +
                std::to_string(line) + " call " + std::to_string(call) + " CONNECT 28800\r\n";
    return text;
}

} // namespace

TEST(CrashCampaign, KillsAtRandomMomentsAndInsideCommandAndPkzipLoseNothing) {
    RunResult result = run("python3", {campaign(), "--kills", "40", "--build", build_dir()});
    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\nkills: 40 ("), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find(", 0 while pkzip ran"), std::string::npos) << result.out;
    // Some kills must land while pkzip writes in place; how many of them left
    // a same-day night's tail to restore is in the output (see README).
    EXPECT_EQ(result.out.find(", 0 while pkzip wrote in place"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\nbytes lost: 0\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\nbytes stored twice: 0\n"), std::string::npos) << result.out;
}

// A mailer that runs day and night writes throughout the killed runs, now
// holding its logs open, now opening one for each line: every line it wrote
// is stored once, and no log it held is ever deleted under it.
TEST(CrashCampaign, AMailerWritingThroughTheKilledRunsLosesNothing) {
    RunResult result =
        run("python3", {campaign(), "--kills", "40", "--writing", "--build", build_dir()});
    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\nkills: 40 ("), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("rounds with the logs held open: 0\n"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("\nbytes lost: 0\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\nbytes stored twice: 0\n"), std::string::npos) << result.out;
}

// The mailer now and then begins a log it holds again from its first byte
// (a restart with O_TRUNC, a copy-and-truncate rotation), on the temp
// folder's file system, on one that keeps no births (where an inode is told
// from its reuse by its generation alone) and on a tmpfs: a kept log's new
// bytes are stored, once, whatever the old ones were.
TEST(CrashCampaign, LogsBegunAgainOnTheirInodesLoseNothingOnAnyFileSystem) {
    for (const char* fs : {"", "no-births", "tmpfs"}) {
        SCOPED_TRACE(*fs ? fs : "the temp folder's");
        std::vector<std::string> arguments = {campaign(),     "--kills", "40",       "--writing",
                                              "--truncating", "--build", build_dir()};
        if (*fs) {
            if (geteuid() != 0) {
                std::cout << "the " << fs << " pass skipped: mounting needs root\n";
                continue;
            }
            arguments.insert(arguments.end(), {"--fs", fs});
        }
        RunResult result = run("python3", arguments);
        EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
        EXPECT_NE(result.out.find("\nkills: 40 ("), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("logs begun again from their first byte: 0\n"), std::string::npos)
            << result.out;
        EXPECT_NE(result.out.find("\nbytes lost: 0\n"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("\nbytes stored twice: 0\n"), std::string::npos) << result.out;
    }
}

// Between the killed runs links and forged notes are planted where a crash
// leaves its notes: nothing outside changes and nothing is lost.
TEST(CrashCampaign, PlantsBetweenKilledRunsTouchNothingOutsideAndLoseNothing) {
    RunResult result =
        run("python3", {campaign(), "--kills", "30", "--plant", "--build", build_dir()});
    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\nkills: 30 ("), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(", files outside touched: 0\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\nbytes lost: 0\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\nbytes stored twice: 0\n"), std::string::npos) << result.out;
}

TEST(DiskFull, EveryFileSizeLimitLosesNothingAndStoresNothingTwice) {
    RunResult result =
        run("python3", {campaign(), "--disk-full", "--points", "30", "--build", build_dir()});
    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\nbytes lost: 0\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\nbytes stored twice: 0\n"), std::string::npos) << result.out;
}

TEST(DiskFull, AFullTmpfsAtEveryPointLosesNothingAndStoresNothingTwice) {
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    RunResult result = run("python3", {campaign(), "--disk-full", "--tmpfs", "--points", "20",
                                       "--build", build_dir()});
    if (result.err.find("mount:") != std::string::npos)
        GTEST_SKIP() << "no tmpfs can be mounted here: " << result.err;
    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("(tmpfs; "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\nbytes lost: 0\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\nbytes stored twice: 0\n"), std::string::npos) << result.out;
}

TEST(TwoRunsAtOnce, StoreEachLogOnceAndLoseNothing) {
    for (int night = 0; night < 6; ++night) {
        const bool packing = night % 2 == 1;
        ScratchDir dir;
        make_dir(dir / "cfg");
        make_dir(dir / "mail");
        make_dir(dir / "hist");
        write_file(dir / "cfg/vek.cfg", "../mail/\r\n../hist/\r\n");
        // Large enough that the two runs overlap.
        std::vector<std::string> logs;
        for (int line = 1; line <= 4; ++line) {
            logs.push_back(log_text(line, size_t{1} << (18 + night % 3), night));
            write_file(dir / ("mail/FERRIX" + std::to_string(line) + ".LOG"), logs.back());
        }
        RunOptions options{.cwd = dir / "cfg",
                           .env = {{"COMSPEC", std::nullopt}},
                           .prefix = faketime("1995-03-25 10:00:00")};
        pid_t runs[2];
        for (pid_t& pid : runs) {
            pid = fork();
            if (pid == 0)
                _exit(run(vek_program(), {packing ? "-DP" : "-D"}, options).exit_status);
        }
        for (pid_t pid : runs) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        EXPECT_TRUE(list_dir(dir / "mail").empty()) << "night " << night;
        for (int line = 1; line <= 4; ++line) {
            std::string name = "25_03_95.LO" + std::to_string(line);
            std::string stored;
            if (packing) {
                EXPECT_FALSE(exists(dir / ("hist/" + name))) << "night " << night;
                stored = run("unzip", {"-p", dir / "hist/logs.zip", name}).out;
            } else {
                ASSERT_TRUE(exists(dir / ("hist/" + name)))
                    << "night " << night << " line " << line;
                stored = read_file(dir / ("hist/" + name));
            }
            EXPECT_TRUE(stored == logs[line - 1])
                << "night " << night << " line " << line << ": " << stored.size()
                << " bytes stored for a log of " << logs[line - 1].size();
        }
        if (packing) {
            EXPECT_EQ(run("unzip", {"-tq", dir / "hist/logs.zip"}).exit_status, 0);
        }
    }
}

// A packing that stored a history file but could not delete it (a run
// stopped in between leaves the same), after which the file grew: the next
// packing adds only what is new behind what the entry already holds.
TEST(StoppedPacking, AFileLeftBehindAndGrownIsStoredOnce) {
    ScratchDir dir;
    const std::string earlier = log_text(1, 3000, 1);
    const std::string left = log_text(1, 5000, 2);
    const std::string grown = log_text(1, 4000, 3);
    const std::string history = dir / "25_03_95.LO1";
    RunOptions options{.cwd = dir.path()};
    auto pack = [&] { return run(pkzip_program(), {"-ex", "-m", "logs.zip", "*.LO?"}, options); };
    auto entry = [&] { return run("unzip", {"-p", dir / "logs.zip", "25_03_95.LO1"}).out; };

    write_file(history, earlier);
    ASSERT_EQ(pack().exit_status, 0);
    write_file(history, left);
    chmod(history.c_str(), 0444); // refuses deletion, as a stopped run would not delete it
    RunResult stopped = pack();
    EXPECT_NE(stopped.exit_status, 0);
    EXPECT_EQ(entry(), earlier + left);
    ASSERT_EQ(read_file(history), left);

    chmod(history.c_str(), 0644);
    write_file(history, left + grown);
    RunResult next = pack();
    EXPECT_EQ(next.exit_status, 0) << next.err;
    EXPECT_EQ(next.out, "Extending 25_03_95.LO1\n");
    EXPECT_TRUE(entry() == earlier + left + grown) << entry().size() << " bytes in the entry for "
                                                   << (earlier + left + grown).size() << " stored";
    EXPECT_EQ(left_in(dir.path()), std::vector<std::string>{"logs.zip"});
    EXPECT_EQ(run("unzip", {"-tq", dir / "logs.zip"}).exit_status, 0);

    // Left behind and not grown: nothing is stored again.
    write_file(history, "+ 26 Mar 01:00:00 one call\r\n");
    chmod(history.c_str(), 0444);
    pack();
    chmod(history.c_str(), 0644);
    RunResult again = pack();
    EXPECT_EQ(again.out, "25_03_95.LO1 is already stored\n");
    EXPECT_TRUE(entry() == earlier + left + grown + "+ 26 Mar 01:00:00 one call\r\n")
        << entry().size() << " bytes in the entry";
    EXPECT_EQ(left_in(dir.path()), std::vector<std::string>{"logs.zip"});
}

// Damaged archives that fuzzing found: pkzip refuses each with a message and
// leaves it byte for byte, with the history file beside it.
TEST(DamagedArchive, IsRefusedAndLeftAsItWas) {
    const std::string corpus = std::string(VEK_SOURCE_DIR) + "/tests/fuzz/corpus/archive_fuzzer/";
    // An entry whose local extra field claims more bytes than its blocks
    // hold, and whose stored data does not inflate.
    for (const char* name : {"malformed_extra_field"}) {
        ScratchDir dir;
        const std::string damaged = read_file(corpus + name);
        write_file(dir / "logs.zip", damaged);
        write_file(dir / "25_03_95.LO1", "+ 25 Mar 02:14:07 CONNECT 28800\r\n");
        RunOptions options{.cwd = dir.path()};
        RunResult result = run(pkzip_program(), {"-ex", "-m", "logs.zip", "*.LO?"}, options);
        EXPECT_EQ(result.exit_status, 1) << name;
        EXPECT_EQ(result.err,
                  "pkzip: the index of logs.zip is damaged: entry 24_03_95.LO2 has another name in "
                  "its local header\n")
            << name;
        EXPECT_TRUE(read_file(dir / "logs.zip") == damaged) << name;
        EXPECT_EQ(read_file(dir / "25_03_95.LO1"), "+ 25 Mar 02:14:07 CONNECT 28800\r\n") << name;
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"25_03_95.LO1", "logs.zip"}))
            << name;
    }
}
