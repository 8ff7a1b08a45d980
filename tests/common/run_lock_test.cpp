// The lock that keeps two runs over one folder apart, kept in a place of
// its own: what a run leaves there and what it takes away. These drive a
// scratch place; the place that is root's is driven end to end by the
// archiver's lock tests.
#include "dos_error.h"
#include "run_lock.h"
#include "test_support.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vek;
using vek::test::ScratchDir;

namespace {

// The place at `path`, made when missing.
std::optional<Directory> place_at(const std::string& path) {
    mkdir(path.c_str(), 0700);
    return Directory::open(path);
}

std::string lock_name_of(const Directory& folder, const std::string& purpose) {
    const FileIdentity identity = folder.identity();
    return std::to_string(identity.device) + "-" + std::to_string(identity.inode) + "-" + purpose;
}

} // namespace

// Lock files that no one holds were left by runs that were killed: the next
// run takes each away, whichever folder it locks. What another holds, and
// anything that is no lock file of ours, stays as it is, and nothing is
// followed out of the place.
TEST(RunLock, TakesAwayTheLocksThatNoOneHolds) {
    ScratchDir dir;
    const std::string place = dir / "locks";
    test::make_dir(place);
    test::make_dir(dir / "folder");
    test::write_file(dir / "outside", "outside\n");
    const std::vector<std::string> left_by_killed_runs = {"1-2-vek", "3-4-pkzip-0123456789abcdef"};
    for (const std::string& name : left_by_killed_runs)
        test::write_file(place + "/" + name, "");
    const std::vector<std::string> no_locks = {"notes.txt",
                                               "7-8-VEK",
                                               "7-8-vek-xyz",
                                               "7-8-pkzip-0123456789abcdeg",
                                               "7-8-pkzip-0123456789abcde",
                                               "-8-vek",
                                               "7--vek",
                                               "7-8-",
                                               "7-8-vek-0123456789abcdef-1"};
    for (const std::string& name : no_locks)
        test::write_file(place + "/" + name, "not a lock\n");
    // Lock names that hold no lock file: a link out of the place, a second
    // name of a file outside, a directory, a FIFO that no one reads.
    std::filesystem::create_symlink(dir / "outside", place + "/9-10-vek");
    ASSERT_EQ(mkfifo((place + "/17-18-vek").c_str(), 0600), 0);
    ASSERT_EQ(link((dir / "outside").c_str(), (place + "/11-12-vek").c_str()), 0);
    test::make_dir(place + "/13-14-vek");
    test::write_file(place + "/13-14-vek/15-16-vek", "");
    const std::string held = place + "/5-6-vek";
    test::write_file(held, "");
    const int holder = open(held.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);

    const Directory folder = Directory::open(dir / "folder");
    const std::string own = lock_name_of(folder, "vek");
    std::vector<std::string> expected = no_locks;
    expected.insert(expected.end(), {"11-12-vek", "13-14-vek", "17-18-vek", "5-6-vek", "9-10-vek"});
    {
        RunLock lock =
            RunLock::over(folder, "vek", lock_wait_limit, [&] { return place_at(place); });
        ASSERT_EQ(lock.state(), RunLock::State::held);
        std::vector<std::string> while_held = expected;
        while_held.push_back(own);
        std::sort(while_held.begin(), while_held.end());
        EXPECT_EQ(test::list_dir(place), while_held);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(test::list_dir(place), expected);
    for (const std::string& name : no_locks)
        EXPECT_EQ(test::read_file(place + "/" + name), "not a lock\n") << name;
    EXPECT_EQ(test::read_file(dir / "outside"), "outside\n");
    EXPECT_EQ(test::list_dir(place + "/13-14-vek"), std::vector<std::string>{"15-16-vek"});
    EXPECT_TRUE(std::filesystem::is_symlink(place + "/9-10-vek"));
    close(holder);
}

// A clean-up may remove the place, left empty, between a run's making it
// and its making a lock file there: the run makes the place again.
TEST(RunLock, MakesThePlaceAgainWhenItWasRemovedMeanwhile) {
    ScratchDir dir;
    const std::string place = dir / "locks";
    test::make_dir(dir / "folder");
    const Directory folder = Directory::open(dir / "folder");
    int opened = 0;
    const RunLock::Place removed_after_first_open = [&]() -> std::optional<Directory> {
        std::optional<Directory> found = place_at(place);
        if (++opened == 1) {
            EXPECT_EQ(rmdir(place.c_str()), 0);
        }
        return found;
    };
    {
        RunLock lock = RunLock::over(folder, "vek", lock_wait_limit, removed_after_first_open);
        EXPECT_EQ(lock.state(), RunLock::State::held);
        EXPECT_EQ(opened, 2);
        EXPECT_EQ(test::list_dir(place), std::vector<std::string>{lock_name_of(folder, "vek")});
    }
    EXPECT_EQ(test::list_dir(place), std::vector<std::string>{});
}
