// Two pkzip on one archive at once, as an operator who runs it by hand while
// the night's run packs: the second waits for the first and works on what
// the first left, so both nights end up stored, once each.
#include "archiver_error.h"
#include "test_support.h"
#include "zip_check.h"
#include "zip_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace vek::test;

namespace {

// pkzip started without waiting for it, its output in files of `dir`.
struct Started {
    pid_t pid = -1;
    std::string out;
    std::string err;

    // Its exit status once it ends.
    int wait() {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

Started start_pkzip(const std::string& cwd, const std::vector<std::string>& arguments,
                    const std::string& output) {
    Started started{-1, output + ".out", output + ".err"};
    std::vector<std::string> words = {pkzip_program()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, started.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, started.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    if (posix_spawn(&started.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        started.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return started;
}

// The archive's entries and their contents, read with pkzip's own reader.
std::map<std::string, std::string> entries_of(const std::string& archive) {
    std::map<std::string, std::string> found;
    vek::ZipReader reader(archive, "logs.zip");
    std::vector<std::uint8_t> buffer(1 << 16);
    for (std::size_t i = 0; i < reader.entries().size(); ++i) {
        std::string content;
        reader.open_entry(i, false);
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
    const int trials = 300;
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
        expect(list_dir(dir / "hist") == std::vector<std::string>{"logs.zip"},
               "left in the history directory: " +
                   ::testing::PrintToString(list_dir(dir / "hist")));
        expect(list_dir(dir / "a").empty() && list_dir(dir / "b").empty(),
               "a packed file was kept");
        if (!good)
            ++failures;
    }
}

// The lock as another pkzip holds it: the run waits, touching nothing, and
// goes on once it is free.
TEST(TwoPkzipAtOnce, TheSecondWaitsForTheFirst) {
    ScratchDir dir;
    write_file(dir / "25_03_95.LO1", log_lines("first run", 20));
    ASSERT_EQ(run(pkzip_program(), {"-m", "logs.zip", "*.LO?"}, {.cwd = dir.path()}).exit_status,
              0);
    const std::string before = read_file(dir / "logs.zip");
    write_file(dir / "26_03_95.LO1", log_lines("next night", 20));

    int held = open((dir / ".logs.zip.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    Started waiting = start_pkzip(dir.path(), {"-m", "logs.zip", "*.LO?"}, dir / "run");
    ASSERT_GT(waiting.pid, 0);
    usleep(300 * 1000);
    int status = 0;
    EXPECT_EQ(waitpid(waiting.pid, &status, WNOHANG), 0) << "it did not wait";
    EXPECT_TRUE(read_file(dir / "logs.zip") == before) << "it changed the archive meanwhile";
    EXPECT_TRUE(exists(dir / "26_03_95.LO1"));
    close(held);

    EXPECT_EQ(waiting.wait(), 0) << read_file(waiting.err);
    EXPECT_EQ(read_file(waiting.out), "Adding 26_03_95.LO1\n");
    EXPECT_EQ(unzip_content(dir / "logs.zip", "26_03_95.LO1"), log_lines("next night", 20));
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"logs.zip", "run.err", "run.out"}));
}
