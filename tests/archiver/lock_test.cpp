// Two pkzip on one archive at once, as an operator who runs it by hand while
// the night's run packs: the second waits for the first and works on what
// the first left, so both nights end up stored, once each.
#include "archiver_error.h"
#include "run_lock.h"
#include "test_support.h"
#include "zip_check.h"
#include "zip_reader.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vek::test;

namespace {

Started start_pkzip(const std::string& cwd, const std::vector<std::string>& arguments,
                    const std::string& output) {
    return start(pkzip_program(), arguments, {.cwd = cwd}, output);
}

// The archive's entries and their contents, read with pkzip's own reader.
std::map<std::string, std::string> entries_of(const std::string& archive) {
    std::map<std::string, std::string> found;
    vek::ZipReader reader(archive, "logs.zip");
    std::vector<std::uint8_t> buffer(1 << 16);
    for (std::size_t i = 0; i < reader.entries().size(); ++i) {
        std::string content;
        reader.open_entry(i);
        while (std::size_t got = reader.read(buffer))
            content.append(reinterpret_cast<const char*>(buffer.data()), got);
        reader.close_entry();
        found[reader.entries()[i].name] += content;
    }
    return found;
}

} // namespace

TEST(TwoPkzipAtOnce, BothNightsAreStoredOnceEach) {
    ScratchDir base;
    const std::map<std::string, std::string> old = {{"24_03_95.LO1", log_lines("yesterday", 200)},
                                                    {"25_03_95.LO1", log_lines("first run", 200)}};
    for (const auto& [name, content] : old)
        write_file(base / name, content);
    ASSERT_EQ(
        run(pkzip_program(), {"-ex", "-m", "logs.zip", "*.LO?"}, {.cwd = base.path()}).exit_status,
        0);
    const std::string old_archive = read_file(base / "logs.zip");

    // Which files each of the two packs: new days are added in place, a
    // day already in the archive makes its pkzip rewrite it.
    struct Kind {
        const char* what;
        std::string first;
        std::string second;
    } kinds[] = {
        {"both add", "26_03_95.LO1", "27_03_95.LO1"},
        {"one extends, one adds", "25_03_95.LO1", "26_03_95.LO1"},
        {"one adds, one extends", "26_03_95.LO1", "25_03_95.LO1"},
        {"both extend one entry", "25_03_95.LO1", "25_03_95.LO1"},
    };
    // Each start of a Windows program under wine costs some 300 ms.
    const int trials = on_windows() ? 24 : 300;
    int failures = 0;
    for (int trial = 0; trial < trials && failures < 3; ++trial) {
        const Kind& kind = kinds[trial % 4];
        SCOPED_TRACE(std::string(kind.what) + ", trial " + std::to_string(trial));
        ScratchDir dir;
        make_dir(dir / "hist");
        make_dir(dir / "a");
        make_dir(dir / "b");
        write_file(dir / "hist/logs.zip", old_archive);
        const std::string first = log_lines("pack a " + std::to_string(trial), 300);
        const std::string second = log_lines("pack b " + std::to_string(trial), 300);
        write_file(dir / ("a/" + kind.first), first);
        write_file(dir / ("b/" + kind.second), second);

        Started a = start_pkzip(dir / "hist", {"-ex", "-m", "logs.zip", "../a/*.LO?"}, dir / "a");
        Started b = start_pkzip(dir / "hist", {"-ex", "-m", "logs.zip", "../b/*.LO?"}, dir / "b");
        ASSERT_GT(a.pid, 0);
        ASSERT_GT(b.pid, 0);
        int a_status = a.wait();
        int b_status = b.wait();
        bool good = true;
        auto expect = [&](bool holds, const std::string& what) {
            if (!holds) {
                ADD_FAILURE() << what;
                good = false;
            }
        };
        expect(a_status == 0, "the first pkzip failed: " + read_file(a.err));
        expect(b_status == 0, "the second pkzip failed: " + read_file(b.err));
        expect(unzip_tests_good(dir / "hist/logs.zip"), "unzip -t fails");
        std::map<std::string, std::string> found;
        try {
            found = entries_of(dir / "hist/logs.zip");
        } catch (const vek::ArchiverError& error) {
            expect(false, error.what());
        }
        std::map<std::string, std::string> expected = old;
        if (kind.first == kind.second) {
            // Either pkzip may go first; each stores its file once.
            const std::string& entry = found[kind.first];
            const std::string& before = old.count(kind.first) ? old.at(kind.first) : "";
            expect(entry == before + first + second || entry == before + second + first,
                   "the entry holds " + std::to_string(entry.size()) + " bytes");
            expected[kind.first] = entry;
        } else {
            expected[kind.first] += first;
            expected[kind.second] += second;
        }
        expect(found == expected, "the archive holds other entries");
        expect(left_in(dir / "hist") == std::vector<std::string>{"logs.zip"},
               "left in the history directory: " + ::testing::PrintToString(left_in(dir / "hist")));
        expect(list_dir(dir / "a").empty() && list_dir(dir / "b").empty(),
               "a packed file was kept");
        if (!good)
            ++failures;
    }
}

namespace {

// pkzip -m on *.LO? in `cwd`, the test build with its points open, under
// `prefix` (a user, a clock) and with `env` added, left running.
Started start_crashable(const std::string& cwd, const std::vector<std::string>& prefix,
                        const std::map<std::string, std::optional<std::string>>& env,
                        const std::string& output) {
    RunOptions options{.cwd = cwd, .env = env, .prefix = prefix};
    return start(test_program("pkzip_crashable"), {"-m", "logs.zip", "*.LO?"}, options, output);
}

const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};

// Two pkzip on one archive, the first stopped while it holds its lock: the
// second waits, touching nothing, and goes on once the first is done.
void second_waits_for_first(const std::vector<std::string>& user) {
    ScratchDir dir;
    ScratchDir control;
    const std::string go = control / "go";
    write_file(dir / "24_03_95.LO1", log_lines("yesterday", 20));
    ASSERT_EQ(run(pkzip_program(), {"-m", "logs.zip", "*.LO?"}, {.cwd = dir.path()}).exit_status,
              0);
    if (!user.empty()) {
        ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown((dir / "logs.zip").c_str(), 65534, 65534), 0);
    }
    write_file(dir / "25_03_95.LO1", log_lines("first run", 20));
    Started first = start_crashable(dir.path(), user, stop_at("entry-written", go), dir / "first");
    ASSERT_GT(first.pid, 0);
    ASSERT_TRUE(has_stopped(first, go)) << read_file(first.err);
    write_file(dir / "26_03_95.LO1", log_lines("second run", 20));
    Started second = start_crashable(dir.path(), user, {}, dir / "second");
    ASSERT_GT(second.pid, 0);
    usleep(on_windows() ? 1500 * 1000 : 300 * 1000);
    EXPECT_FALSE(second.has_ended()) << "it did not wait";
    EXPECT_TRUE(exists(dir / "26_03_95.LO1"));
    let_go_on(first, go);
    EXPECT_EQ(first.wait(), 0) << read_file(first.err);
    EXPECT_EQ(second.wait(), 0) << read_file(second.err);
    EXPECT_EQ(read_messages(first.out), "Adding 25_03_95.LO1\n");
    EXPECT_EQ(read_messages(second.out), "Adding 26_03_95.LO1\n");
    EXPECT_EQ(entries_of(dir / "logs.zip"),
              (std::map<std::string, std::string>{{"24_03_95.LO1", log_lines("yesterday", 20)},
                                                  {"25_03_95.LO1", log_lines("first run", 20)},
                                                  {"26_03_95.LO1", log_lines("second run", 20)}}));
    EXPECT_EQ(left_in(dir.path()), (std::vector<std::string>{"first.err", "first.out", "logs.zip",
                                                             "second.err", "second.out"}));
}

} // namespace

// Run as root on Linux, the lock lives where only root can make files; on
// Windows it is the hidden file beside the archive.
TEST(TwoPkzipAtOnce, TheSecondWaitsForTheFirst) {
    second_waits_for_first({});
}

// Run as another user, the lock is the hidden file beside the archive.
TEST(TwoPkzipAtOnce, TheSecondWaitsForTheFirstBesideTheArchive) {
    VEK_LINUX_ONLY("the run as another user (setpriv) is Linux's");
    second_waits_for_first(as_nobody);
}

// A holder that never lets go stops no night for good: past the limit the
// run says so and leaves the archive and every file as they were. The clock
// runs a thousand times fast, so the two minutes pass in a moment.
TEST(TwoPkzipAtOnce, AHolderThatNeverLetsGoIsWaitedForTwoMinutes) {
    std::vector<std::vector<std::string>> users = {{}};
    if (!on_windows())
        users.push_back(as_nobody);
    for (const std::vector<std::string>& user : users) {
        SCOPED_TRACE(user.empty() ? "as root" : "as another user");
        ScratchDir dir;
        ScratchDir control;
        const std::string go = control / "go";
        write_file(dir / "24_03_95.LO1", log_lines("yesterday", 20));
        ASSERT_EQ(
            run(pkzip_program(), {"-m", "logs.zip", "*.LO?"}, {.cwd = dir.path()}).exit_status, 0);
        if (!user.empty()) {
            ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
            ASSERT_EQ(chown((dir / "logs.zip").c_str(), 65534, 65534), 0);
        }
        write_file(dir / "25_03_95.LO1", log_lines("first run", 20));
        Started first =
            start_crashable(dir.path(), user, stop_at("entry-written", go), dir / "first");
        ASSERT_TRUE(has_stopped(first, go)) << read_file(first.err);
        const std::string before = read_file(dir / "logs.zip");
        write_file(dir / "26_03_95.LO1", log_lines("second run", 20));
        std::vector<std::string> fast = user;
        fast.insert(fast.end(), {"env", "FAKETIME_NO_CACHE=1", "faketime", "-f", "+0 x1000"});
        Started second = start_crashable(dir.path(), fast, {}, dir / "second");
        EXPECT_EQ(second.wait(), 1);
        EXPECT_EQ(read_messages(second.err),
                  "pkzip: another run has held logs.zip for two minutes; it is left as it is\n");
        EXPECT_EQ(read_file(second.out), "");
        EXPECT_TRUE(read_file(dir / "logs.zip") == before);
        EXPECT_EQ(read_file(dir / "26_03_95.LO1"), log_lines("second run", 20));
        kill_now(first);
        first.wait();
    }
}

// What the mailer's user can take in the history directory, a lock on the
// directory or on a file planted under the lock's name beside the archive,
// holds up no night of root's.
TEST(TwoPkzipAtOnce, NoLockOfAnotherUserHoldsUpRoot) {
    VEK_LINUX_ONLY("root's locks in /run/vek are Linux's");
    ScratchDir dir;
    write_file(dir / "25_03_95.LO1", log_lines("tonight", 20));
    int directory = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int planted = open((dir / ".logs.zip.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(directory, 0);
    ASSERT_GE(planted, 0);
    ASSERT_EQ(fchown(planted, 65534, 65534), 0);
    ASSERT_EQ(flock(directory, LOCK_EX), 0);
    ASSERT_EQ(flock(planted, LOCK_EX), 0);
    RunResult result = run(pkzip_program(), {"-m", "logs.zip", "*.LO?"}, {.cwd = dir.path()});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "Adding 25_03_95.LO1\n");
    EXPECT_EQ(entries_of(dir / "logs.zip"),
              (std::map<std::string, std::string>{{"25_03_95.LO1", log_lines("tonight", 20)}}));
    close(planted);
    close(directory);
    EXPECT_EQ(left_in(dir.path()), (std::vector<std::string>{".logs.zip.lock", "logs.zip"}));
}

// Run as root, the lock file in /run/vek goes with the run that held it, so
// the lock directory keeps none of a folder long gone; one that a stopped
// run left is taken over, and goes too.
TEST(TwoPkzipAtOnce, RootsLockFileGoesWithTheRun) {
    VEK_LINUX_ONLY("root's locks in /run/vek are Linux's");
    if (geteuid() != 0)
        GTEST_SKIP() << "the lock directory is root's";
    for (bool left_by_stopped_run : {false, true}) {
        SCOPED_TRACE(left_by_stopped_run ? "a stopped run left its lock" : "no lock before");
        ScratchDir dir;
        write_file(dir / "25_03_95.LO1", log_lines("tonight", 20));
        struct stat st;
        ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
        const std::string lock = "/run/vek/" +
                                 std::to_string(static_cast<std::uint64_t>(st.st_dev)) + "-" +
                                 std::to_string(static_cast<std::uint64_t>(st.st_ino)) + "-" +
                                 vek::purpose_of("pkzip", "logs.zip");
        if (left_by_stopped_run) {
            mkdir("/run/vek", 0700);
            write_file(lock, "");
        }
        RunResult result = run(pkzip_program(), {"-m", "logs.zip", "*.LO?"}, {.cwd = dir.path()});
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out, "Adding 25_03_95.LO1\n");
        EXPECT_FALSE(exists(lock));
        EXPECT_EQ(left_in(dir.path()), std::vector<std::string>{"logs.zip"});
    }
}

namespace {

// Root's lock of pkzip over logs.zip in `folder`.
std::string roots_lock_of(const std::string& folder) {
    struct stat st;
    if (stat(folder.c_str(), &st) != 0)
        return "";
    return "/run/vek/" + std::to_string(static_cast<std::uint64_t>(st.st_dev)) + "-" +
           std::to_string(static_cast<std::uint64_t>(st.st_ino)) + "-" +
           vek::purpose_of("pkzip", "logs.zip");
}

// Whether another process holds the lock file at `path`.
bool held_by_another(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return held;
}

} // namespace

// A run killed while it held its lock leaves the lock file in /run/vek; once
// its folder is deleted, no run over that folder comes to take it away. The
// next run over any folder does, and leaves a lock that another run holds,
// and a file there that is no lock, as they are.
TEST(TwoPkzipAtOnce, AKilledRunsLockGoesWithTheNextRunOverAnyFolder) {
    VEK_LINUX_ONLY("root's locks in /run/vek are Linux's");
    if (geteuid() != 0)
        GTEST_SKIP() << "the lock directory is root's";
    ScratchDir base;
    ScratchDir control;
    for (const char* folder : {"gone", "live", "other"}) {
        make_dir(base / folder);
        write_file(base / (std::string(folder) + "/25_03_95.LO1"), log_lines(folder, 20));
    }
    const std::string gone_lock = roots_lock_of(base / "gone");
    const std::string live_lock = roots_lock_of(base / "live");
    Started killed = start_crashable(base / "gone", {}, stop_at("entry-written", control / "go1"),
                                     control / "killed");
    ASSERT_TRUE(has_stopped(killed, control / "go1")) << read_file(killed.err);
    ASSERT_TRUE(held_by_another(gone_lock));
    kill_now(killed);
    killed.wait();
    std::filesystem::remove_all(base / "gone");
    Started holder = start_crashable(base / "live", {}, stop_at("entry-written", control / "go2"),
                                     control / "holder");
    ASSERT_TRUE(has_stopped(holder, control / "go2")) << read_file(holder.err);
    ASSERT_TRUE(held_by_another(live_lock));
    struct stat held_before;
    ASSERT_EQ(stat(live_lock.c_str(), &held_before), 0);
    const std::string planted = "/run/vek/planted-by-lock-test-" + std::to_string(getpid());
    write_file(planted, "no lock\n");

    RunResult result = run(pkzip_program(), {"-m", "logs.zip", "*.LO?"}, {.cwd = base / "other"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "Adding 25_03_95.LO1\n");
    EXPECT_FALSE(exists(gone_lock));
    struct stat held_after;
    EXPECT_EQ(stat(live_lock.c_str(), &held_after), 0);
    EXPECT_EQ(held_after.st_ino, held_before.st_ino);
    EXPECT_TRUE(held_by_another(live_lock));
    EXPECT_EQ(read_file(planted), "no lock\n");
    unlink(planted.c_str());

    let_go_on(holder, control / "go2");
    EXPECT_EQ(holder.wait(), 0) << read_file(holder.err);
    EXPECT_FALSE(exists(live_lock));
    EXPECT_EQ(entries_of(base / "live/logs.zip"),
              (std::map<std::string, std::string>{{"25_03_95.LO1", log_lines("live", 20)}}));
}
