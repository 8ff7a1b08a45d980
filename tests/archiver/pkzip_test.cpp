// pkzip as the packing command runs it: what lands in the archive, what is
// left on disk, and what a failure or a crash leaves behind.
#include "test_support.h"
#include "zip_check.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vek::test;

namespace {

// 1995-03-25 02:11:06 UTC and later.
constexpr time_t march_25_1995 = 796097466;

void set_mtime(const std::string& path, time_t when) {
    timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The names and contents of an archive, as unzip reads them back.
std::map<std::string, std::string> contents(const std::string& archive) {
    std::map<std::string, std::string> found;
    for (const ListedEntry& entry : python_listing(archive))
        found[entry.name] = unzip_content(archive, entry.name);
    return found;
}

// Each entry as "name size crc", short enough to show when a test fails.
std::vector<std::string> summary(const std::map<std::string, std::string>& entries) {
    std::vector<std::string> lines;
    for (const auto& [name, content] : entries)
        lines.push_back(name + " " + std::to_string(content.size()) + " " +
                        std::to_string(crc_of(content)));
    return lines;
}

// Files in a directory with their contents; hidden ones too.
std::map<std::string, std::string> directory_state(const std::string& path) {
    std::map<std::string, std::string> state;
    for (const std::string& name : list_dir(path))
        state[name] = read_file(path + "/" + name);
    return state;
}

struct Packing : ::testing::Test {
    Packing() { make_dir(hist); }

    void put(const std::string& name, const std::string& content, time_t when = march_25_1995) {
        write_file(hist + "/" + name, content);
        set_mtime(hist + "/" + name, when);
    }

    RunResult pkzip(const std::vector<std::string>& arguments, RunOptions options = {}) {
        return run(pkzip_program(), arguments, with_defaults(std::move(options)));
    }

    // The test build of pkzip, killed at `point`.
    RunResult pkzip_killed_at(const std::string& point, const std::vector<std::string>& arguments) {
        RunOptions options;
        options.env["VEK_TEST_CRASH_AT"] = point;
        return run(test_program("pkzip_crashable"), arguments, with_defaults(std::move(options)));
    }

    RunOptions with_defaults(RunOptions options) {
        if (options.cwd.empty())
            options.cwd = hist;
        options.env["TZ"] = "UTC";
        return options;
    }

    // Packs `files` into a fresh logs.zip, leaving the files gone.
    void pack_first(const std::map<std::string, std::string>& files) {
        for (const auto& [name, content] : files)
            put(name, content);
        RunResult result = pkzip({"-ex", "-m", "logs.zip", "*.LO?"});
        ASSERT_EQ(result.exit_status, 0) << result.err;
        ASSERT_EQ(contents(archive), files);
    }

    ScratchDir dir;
    std::string hist = dir / "hist";
    std::string archive = dir / "hist/logs.zip";
};

} // namespace

TEST_F(Packing, StoresEveryMatchingFileUnderItsBareNameAndDeletesIt) {
    const std::string big = log_lines("line 4", 60000); // several pieces of deflate
    put("23_03_95.LO1", log_lines("line 1", 40), march_25_1995 - 2 * 86400 + 1);
    put("24_03_95.LO2", log_lines("line 2", 300), march_25_1995 - 86400);
    put("25_03_95.LO4", big);
    put("FERRIX1.LOG", log_lines("mailer", 3), march_25_1995 + 3600);
    put("25_03_95.LO3", "");
    put("notes.txt", "not a history file\r\n");
    const std::map<std::string, std::string> before = directory_state(hist);

    // Names as the packing command writes them: a prefix, any case.
    RunResult result = pkzip({"-ex", "-m", "..\\hist\\logs.zip", "..\\HIST\\*.lo?"});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");

    ASSERT_TRUE(unzip_tests_good(archive));
    std::vector<ListedEntry> expected;
    const std::vector<std::pair<std::string, time_t>> stored = {
        {"23_03_95.LO1", march_25_1995 - 2 * 86400 + 1},
        {"24_03_95.LO2", march_25_1995 - 86400},
        {"25_03_95.LO3", march_25_1995},
        {"25_03_95.LO4", march_25_1995},
        {"FERRIX1.LOG", march_25_1995 + 3600},
    };
    for (const auto& [name, when] : stored) {
        const std::string& content = before.at(name);
        expected.push_back({name, content.size(), crc_of(content), 8, dos_stamp(when)});
        EXPECT_EQ(unzip_content(archive, name), content) << name;
    }
    EXPECT_EQ(python_listing(archive), expected);
    EXPECT_EQ(left_in(hist), (std::vector<std::string>{"logs.zip", "notes.txt"}));

    // -ex packs a history log to a fraction of its size.
    struct stat st;
    ASSERT_EQ(stat(archive.c_str(), &st), 0);
    EXPECT_LT(st.st_size, static_cast<off_t>(big.size() / 10));
}

TEST_F(Packing, WithoutMoveTheFilesStay) {
    put("25_03_95.LO1", log_lines("line 1", 5));
    RunResult result = pkzip({"logs.zip", "*.LO?"});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(contents(archive),
              (std::map<std::string, std::string>{{"25_03_95.LO1", log_lines("line 1", 5)}}));
    EXPECT_TRUE(exists(hist + "/25_03_95.LO1"));
}

// A file written to after it was read keeps what the archive lacks.
TEST_F(Packing, AFileThatChangesWhileItIsPackedIsKept) {
    for (const char* point : {"entry-written", "index-written", "archive-done"}) {
        SCOPED_TRACE(point);
        for (const std::string& name : list_dir(hist))
            unlink((hist + "/" + name).c_str());
        const std::string busy = log_lines("busy", 40);
        put("25_03_95.LO1", busy);
        put("25_03_95.LO2", log_lines("quiet", 40));
        RunOptions options;
        options.env["VEK_TEST_APPEND_AT"] = point;
        options.env["VEK_TEST_APPEND_TO"] = hist + "/25_03_95.LO1";
        RunResult result = run(test_program("pkzip_crashable"), {"-ex", "-m", "logs.zip", "*.LO?"},
                               with_defaults(options));
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out, "Adding 25_03_95.LO1\nAdding 25_03_95.LO2\n"
                              "Kept 25_03_95.LO1: it changed while it was packed\n");
        // The note of what is stored of the kept file stays until it goes.
        EXPECT_EQ(list_dir(hist),
                  (std::vector<std::string>{".logs.zip.packed", "25_03_95.LO1", "logs.zip"}));
        EXPECT_EQ(read_file(hist + "/25_03_95.LO1"), busy + "late line\r\n");
        EXPECT_EQ(contents(archive),
                  (std::map<std::string, std::string>{{"25_03_95.LO1", busy},
                                                      {"25_03_95.LO2", log_lines("quiet", 40)}}));

        // The next night stores the late line once, behind what is stored:
        // the entry's record names this very file and how much of it it holds.
        // Where that cannot be proved, the file is stored whole again.
        RunResult next = pkzip({"-ex", "-m", "logs.zip", "*.LO?"});
        EXPECT_EQ(next.exit_status, 0) << next.err;
        EXPECT_EQ(next.out, "Extending 25_03_95.LO1\n");
        EXPECT_EQ(unzip_content(archive, "25_03_95.LO1"),
                  (identities_provable() ? busy : busy + busy) + "late line\r\n");
        EXPECT_EQ(left_in(hist), std::vector<std::string>{"logs.zip"});
    }
}

// Years of history that were never packed: far more files than a process
// may hold open at once.
TEST_F(Packing, AHistoryOfManyFilesStaysWithinTheOpenFileLimit) {
    VEK_LINUX_ONLY("the open-file limit (ulimit -n) is Linux's");
    std::map<std::string, std::string> files;
    for (int day = 0; day < 300; ++day) {
        char name[16];
        std::snprintf(name, sizeof name, "%02d_%02d_9%d.LO%d", 1 + day % 28, 1 + day / 28 % 12,
                      day / 150, 1 + day % 4);
        files[name] = log_lines(name, 3);
        put(name, files[name]);
    }
    RunOptions options;
    options.prefix = {"sh", "-c", "ulimit -n 40 && exec \"$0\" \"$@\""};
    RunResult result = pkzip({"-ex", "-m", "logs.zip", "*.LO?"}, options);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    ASSERT_TRUE(unzip_tests_good(archive));
    EXPECT_EQ(python_listing(archive).size(), files.size());
    EXPECT_TRUE(contents(archive) == files);
    EXPECT_EQ(left_in(hist), std::vector<std::string>{"logs.zip"});
}

// A read-only file is stored but refuses deletion, as the collector's own
// deletions do.
TEST_F(Packing, AReadOnlyFileIsStoredAndKept) {
    put("25_03_95.LO1", log_lines("line 1", 5));
    put("25_03_95.LO2", log_lines("line 2", 5));
    ASSERT_EQ(chmod((hist + "/25_03_95.LO2").c_str(), 0444), 0);
    RunResult result = pkzip({"-ex", "-m", "logs.zip", "*.LO?"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "pkzip: cannot delete 25_03_95.LO2: Path/File access error\n");
    EXPECT_EQ(contents(archive),
              (std::map<std::string, std::string>{{"25_03_95.LO1", log_lines("line 1", 5)},
                                                  {"25_03_95.LO2", log_lines("line 2", 5)}}));
    // The note of what is stored of the kept file stays until it goes.
    EXPECT_EQ(list_dir(hist),
              (std::vector<std::string>{".logs.zip.packed", "25_03_95.LO2", "logs.zip"}));
}

// Under systemd each failure line on standard error carries the journal's
// priority, so that `journalctl -p err` shows it; a line on standard output
// stays as it is, and a warning told there is given to the journal too.
// Where standard error is not the stream JOURNAL_STREAM names, nothing
// changes; the Windows programs never mark a line.
TEST_F(Packing, UnderTheJournalEachFailureLineCarriesItsPriority) {
    enum class Stream { unnamed, another_file, standard_error };
    struct Case {
        const char* what;
        Stream stream;
        bool marked;
    } cases[] = {
        {"no journal", Stream::unnamed, false},
        {"the journal's stream is another file", Stream::another_file, false},
        {"standard error is the journal's stream", Stream::standard_error, !on_windows()},
    };
    write_file(dir / "elsewhere", "");
    struct stat elsewhere;
    ASSERT_EQ(stat((dir / "elsewhere").c_str(), &elsewhere), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions options;
        options.env["JOURNAL_STREAM"] = std::nullopt;
        if (c.stream == Stream::another_file)
            options.env["JOURNAL_STREAM"] =
                std::to_string(elsewhere.st_dev) + ":" + std::to_string(elsewhere.st_ino);
        options.error_stream_is_journal = c.stream == Stream::standard_error;
        const std::string error = c.marked ? "<3>" : "";
        auto clear = [&] {
            for (const std::string& name : list_dir(hist)) {
                chmod((hist + "/" + name).c_str(), 0644);
                unlink((hist + "/" + name).c_str());
            }
        };

        clear();
        write_file(archive, "this is no archive\r\n");
        put("25_03_95.LO1", log_lines("line 1", 5));
        RunResult not_a_zip = pkzip({"-ex", "-m", "logs.zip", "*.LO?"}, options);
        EXPECT_EQ(not_a_zip.exit_status, 1);
        EXPECT_EQ(not_a_zip.out, "");
        EXPECT_EQ(not_a_zip.err, error + "pkzip: logs.zip is not a zip archive\n");

        RunResult usage = pkzip({"-q", "logs.zip", "*.LO?"}, options);
        EXPECT_EQ(usage.err, error + "usage: pkzip [-ex] [-m] ARCHIVE PATTERN...\n");

        clear();
        put("25_03_95.LO1", log_lines("line 1", 5));
        put("25_03_95.LO2", log_lines("line 2", 5));
        ASSERT_EQ(chmod((hist + "/25_03_95.LO2").c_str(), 0444), 0);
        RunResult kept = pkzip({"-ex", "-m", "logs.zip", "*.LO?"}, options);
        EXPECT_EQ(kept.exit_status, 1);
        EXPECT_EQ(kept.out, "Adding 25_03_95.LO1\nAdding 25_03_95.LO2\n");
        EXPECT_EQ(kept.err, error + "pkzip: cannot delete 25_03_95.LO2: Path/File access error\n");

        // A run killed half-way is put right by the next, which says so.
        clear();
        pack_first({{"24_03_95.LO1", log_lines("yesterday", 5)}});
        put("25_03_95.LO1", log_lines("line 1", 5));
        pkzip_killed_at("rollback-record-written", {"-ex", "-m", "logs.zip", "*.LO?"});
        ASSERT_TRUE(exists(hist + "/.logs.zip.rollback"));
        RunResult restored = pkzip({"-ex", "-m", "logs.zip", "*.LO?"}, options);
        ASSERT_EQ(restored.exit_status, 0) << restored.err;
        EXPECT_EQ(restored.out,
                  "Restored logs.zip as it was before an interrupted run\nAdding 25_03_95.LO1\n");
        EXPECT_EQ(restored.err,
                  c.marked ? "<4>Restored logs.zip as it was before an interrupted run\n" : "");
    }
}

// A night with nothing to pack did what was asked: one line says so on
// standard output, the journal files it as a notice (no failure for
// `journalctl -p err`), the status is a done night's, and nothing is made,
// changed or deleted.
TEST_F(Packing, ANightWithNothingToPackIsANotice) {
    struct Case {
        const char* what;
        bool archive;
        bool journal;
    } cases[] = {
        {"no archive yet", false, false},
        {"an archive", true, false},
        {"an archive, under the journal", true, true},
        {"no archive yet, under the journal", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : list_dir(hist))
            unlink((hist + "/" + name).c_str());
        if (c.archive)
            pack_first({{"24_03_95.LO1", log_lines("yesterday", 5)}});
        // Files the patterns do not name stay as they are.
        put("25_03_95.TXT", "not a log\r\n");
        put("25_03_95.BAK", "a copy\r\n");
        const std::map<std::string, std::string> before = directory_state(hist);
        RunOptions options;
        options.env["JOURNAL_STREAM"] = std::nullopt;
        options.error_stream_is_journal = c.journal;
        RunResult idle = pkzip({"-ex", "-m", "logs.zip", "*.LO?"}, options);
        EXPECT_EQ(idle.exit_status, 0);
        EXPECT_EQ(idle.out, "pkzip: no file matches *.LO?\n");
        EXPECT_EQ(idle.err, c.journal && !on_windows() ? "<5>pkzip: no file matches *.LO?\n" : "");
        EXPECT_TRUE(directory_state(hist) == before) << "the directory changed";
    }
}

// An archive that outgrows the classic count of 65 535 entries carries the
// zip64 end records, or readers lose its last entries.
TEST_F(Packing, BeyondTheClassicEntryCountTheArchiveIsZip64) {
    static const char* script = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for i in range(65534):
        z.writestr('00000.LO9' if i == 0 else '%05d.OLD' % i, 'old %d\r\n' % i)
)";
    ASSERT_EQ(run("python3", {"-c", script, archive}).exit_status, 0);
    put("25_03_95.LO1", log_lines("line 1", 5));
    put("25_03_95.LO2", log_lines("line 2", 5));
    RunResult result = pkzip({"-ex", "-m", "logs.zip", "*.LO?"});
    ASSERT_EQ(result.exit_status, 0) << result.err;

    EXPECT_TRUE(unzip_tests_good(archive));
    EXPECT_NE(read_file(archive).find(std::string("PK\x06\x06", 4)), std::string::npos)
        << "no zip64 end record";
    std::vector<ListedEntry> listing = python_listing(archive);
    ASSERT_EQ(listing.size(), 65536u);
    EXPECT_EQ(listing[65534].name, "25_03_95.LO1");
    EXPECT_EQ(listing[65535].name, "25_03_95.LO2");
    EXPECT_EQ(unzip_content(archive, "25_03_95.LO2"), log_lines("line 2", 5));
    EXPECT_EQ(unzip_content(archive, "00007.OLD"), "old 7\r\n");
    EXPECT_EQ(left_in(hist), std::vector<std::string>{"logs.zip"});

    // The next night reads those records back and adds in place.
    put("26_03_95.LO1", log_lines("next night", 5));
    ASSERT_EQ(pkzip({"-ex", "-m", "logs.zip", "*.LO?"}).exit_status, 0);
    EXPECT_TRUE(unzip_tests_good(archive));
    EXPECT_EQ(python_listing(archive).size(), 65537u);
    EXPECT_EQ(unzip_content(archive, "26_03_95.LO1"), log_lines("next night", 5));
    EXPECT_EQ(unzip_content(archive, "00007.OLD"), "old 7\r\n");

    // Extending the first entry writes the archive anew, its end records
    // with it.
    put("00000.LO9", log_lines("more", 5));
    struct stat before;
    ASSERT_EQ(stat(archive.c_str(), &before), 0);
    result = pkzip({"-ex", "-m", "logs.zip", "*.LO?"});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "Extending 00000.LO9\n");
    struct stat after;
    ASSERT_EQ(stat(archive.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "not written anew";
    EXPECT_TRUE(unzip_tests_good(archive));
    EXPECT_NE(read_file(archive).find(std::string("PK\x06\x06", 4)), std::string::npos)
        << "no zip64 end record";
    listing = python_listing(archive);
    ASSERT_EQ(listing.size(), 65537u);
    EXPECT_EQ(listing[0].name, "00000.LO9");
    EXPECT_EQ(listing[65536].name, "26_03_95.LO1");
    EXPECT_EQ(unzip_content(archive, "00000.LO9"), "old 0\r\n" + log_lines("more", 5));
    EXPECT_EQ(unzip_content(archive, "00007.OLD"), "old 7\r\n");
    EXPECT_EQ(unzip_content(archive, "26_03_95.LO1"), log_lines("next night", 5));
}

TEST_F(Packing, UsageForACommandLineItDoesNotTake) {
    put("25_03_95.LO1", "x\r\n");
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"-ex", "-m", "logs.zip"}, {"-q", "logs.zip", "*.LO?"}}) {
        RunResult result = pkzip(arguments);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, "usage: pkzip [-ex] [-m] ARCHIVE PATTERN...\n");
        EXPECT_EQ(left_in(hist), std::vector<std::string>{"25_03_95.LO1"});
    }
}

// A second pack of one day meets an entry of the same name: the entry's
// content, then the file's, whatever either holds. A log of the same text
// twice in a day (a line without a time: "poll ok") is two nights' text.
TEST_F(Packing, ASameNameEntryGetsTheFilesContentAfterItsOwn) {
    const std::string first = log_lines("first run", 30);
    const std::string second = log_lines("second run", 20);
    const std::string poll = "poll ok\r\npoll ok\r\n";
    struct Case {
        const char* what;
        std::string in_archive;
        std::string file; // tonight's file, a new one: the first was deleted
        std::string afterwards;
        std::string told;
    } cases[] = {
        {"a later run's log is appended", first, second, first + second,
         "Extending 25_03_95.LO1\n"},
        {"the same text again is stored again", poll, poll, poll + poll,
         "Extending 25_03_95.LO1\n"},
        {"a night that begins with the first night's text is stored whole", first, first + second,
         first + first + second, "Extending 25_03_95.LO1\n"},
        {"a night that is the end of the first night's text is stored whole", first + second,
         second, first + second + second, "Extending 25_03_95.LO1\n"},
        {"an empty file adds nothing", first, "", first, "25_03_95.LO1 is already stored\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : list_dir(hist))
            unlink((hist + "/" + name).c_str());
        pack_first({{"24_03_95.LO1", log_lines("yesterday", 7)},
                    {"25_03_95.LO1", c.in_archive},
                    {"25_03_95.LO2", log_lines("line 2", 9)}});
        put("25_03_95.LO1", c.file);
        put("26_03_95.LO1", log_lines("tomorrow", 4));

        RunResult result = pkzip({"-ex", "-m", "logs.zip", "*.LO?"});
        ASSERT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out, c.told + "Adding 26_03_95.LO1\n");
        ASSERT_TRUE(unzip_tests_good(archive));
        std::vector<ListedEntry> listing = python_listing(archive);
        std::vector<std::string> names;
        for (const ListedEntry& entry : listing)
            names.push_back(entry.name);
        // The extended entry keeps its place.
        EXPECT_EQ(names, (std::vector<std::string>{"24_03_95.LO1", "25_03_95.LO1", "25_03_95.LO2",
                                                   "26_03_95.LO1"}));
        EXPECT_EQ(unzip_content(archive, "25_03_95.LO1"), c.afterwards);
        EXPECT_EQ(unzip_content(archive, "24_03_95.LO1"), log_lines("yesterday", 7));
        EXPECT_EQ(unzip_content(archive, "25_03_95.LO2"), log_lines("line 2", 9));
        EXPECT_EQ(left_in(hist), std::vector<std::string>{"logs.zip"});
    }
}

// The next night's file of the day is given the inode the first one had,
// where the file system gives it, with its size and its time: the same
// "poll ok" again. Nothing proves it the file the entry's record names (a
// file system that keeps no births, or Windows under wine, tells the two
// apart by nothing else), so it is stored: the entry gets both nights.
TEST_F(Packing, ANextFileOnTheFirstsInodeWithItsSizeAndTimeIsStoredToo) {
    const std::string poll = "poll ok\r\n";
    const std::string path = hist + "/25_03_95.LO1";
    int reused = 0;
    for (int night = 0; night < 4; ++night) {
        SCOPED_TRACE("night " + std::to_string(night));
        put("25_03_95.LO1", poll);
        struct stat first;
        ASSERT_EQ(stat(path.c_str(), &first), 0);
        RunResult packed = pkzip({"-ex", "-m", "logs.zip", "*.LO?"});
        ASSERT_EQ(packed.exit_status, 0) << packed.err;
        ASSERT_FALSE(exists(path));
        // Files made until one is given the freed inode; the others go.
        std::vector<std::string> spares;
        for (int n = 0; n < 40; ++n) {
            const std::string spare = hist + "/spare" + std::to_string(n);
            write_file(spare, "");
            struct stat st;
            if (stat(spare.c_str(), &st) == 0 && st.st_ino == first.st_ino &&
                rename(spare.c_str(), path.c_str()) == 0) {
                ++reused;
                break;
            }
            spares.push_back(spare);
        }
        for (const std::string& spare : spares)
            unlink(spare.c_str());
        put("25_03_95.LO1", poll);
        RunResult result = pkzip({"-ex", "-m", "logs.zip", "*.LO?"});
        ASSERT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out, "Extending 25_03_95.LO1\n");
        EXPECT_EQ(unzip_content(archive, "25_03_95.LO1"), [&] {
            std::string all;
            for (int n = 0; n < 2 * (night + 1); ++n)
                all += poll;
            return all;
        }());
        EXPECT_EQ(left_in(hist), std::vector<std::string>{"logs.zip"});
        ASSERT_TRUE(unzip_tests_good(archive));
    }
    RecordProperty("nights_on_the_freed_inode", reused);
}

// A file packed and kept (packed without -m, or kept as it changed) is
// known by the entry's record of it: unchanged it is not stored again, grown
// only its new end is, and anything else about it is appended whole.
TEST_F(Packing, AFileThatStayedIsKnownByTheEntrysRecordOfIt) {
    const std::string first = log_lines("first run", 30);
    const std::string more = log_lines("more", 10);
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> change;
        std::string afterwards;
        std::string told;
        std::string unproved; // the entry where the file cannot be proved the same
    } cases[] = {
        {"unchanged: not stored again", [](const std::string&) {}, first,
         "25_03_95.LO1 is already stored\n", first + first},
        {"grown: only the new end",
         [&](const std::string& path) {
             std::ofstream(path, std::ios::app | std::ios::binary) << more;
         },
         first + more, "Extending 25_03_95.LO1\n", first + first + more},
        {"written anew in place, as long: stored whole",
         [&](const std::string& path) {
             std::ofstream(path, std::ios::trunc | std::ios::binary) << log_lines("other run", 30);
         },
         first + log_lines("other run", 30), "Extending 25_03_95.LO1\n",
         first + log_lines("other run", 30)},
        {"written anew in place, longer: stored whole",
         [&](const std::string& path) {
             std::ofstream(path, std::ios::trunc | std::ios::binary)
                 << log_lines("other run", 30) + more;
         },
         first + log_lines("other run", 30) + more, "Extending 25_03_95.LO1\n",
         first + log_lines("other run", 30) + more},
        {"replaced by another file of the same text: stored again",
         [&](const std::string& path) {
             unlink(path.c_str());
             std::ofstream(path, std::ios::binary) << first;
         },
         first + first, "Extending 25_03_95.LO1\n", first + first},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : list_dir(hist))
            unlink((hist + "/" + name).c_str());
        const std::string path = hist + "/25_03_95.LO1";
        write_file(path, first);
        // Packed without -m: the file stays.
        ASSERT_EQ(pkzip({"-ex", "logs.zip", "*.LO?"}).exit_status, 0);
        // Times move on between the nights, as they do on a real machine.
        usleep(20 * 1000);
        c.change(path);
        RunResult result = pkzip({"-ex", "-m", "logs.zip", "*.LO?"});
        ASSERT_EQ(result.exit_status, 0) << result.err;
        // Where the file cannot be proved the one the record names, it is
        // stored whole again: at worst twice, never lost.
        const std::string afterwards = identities_provable() ? c.afterwards : c.unproved;
        EXPECT_EQ(result.out, identities_provable() ? c.told : "Extending 25_03_95.LO1\n");
        EXPECT_TRUE(unzip_content(archive, "25_03_95.LO1") == afterwards)
            << unzip_content(archive, "25_03_95.LO1").size() << " bytes in the entry";
        EXPECT_EQ(left_in(hist), std::vector<std::string>{"logs.zip"});
        ASSERT_TRUE(unzip_tests_good(archive));
    }
}

namespace {

// Where pkzip keeps its lock: beside the archive, but where it runs as
// root on Linux (then in /run/vek).
bool lock_beside_the_archive() {
    return on_windows() || geteuid() != 0;
}

// Makes a directory refuse every change until it goes: by its permission
// bits, or for root, whom they do not stop, as immutable.
struct ReadOnlyDirectory {
    explicit ReadOnlyDirectory(std::string path) : path_(std::move(path)), root_(geteuid() == 0) {
        ok =
            root_ ? run("chattr", {"+i", path_}).exit_status == 0 : chmod(path_.c_str(), 0555) == 0;
    }
    ~ReadOnlyDirectory() {
        if (root_)
            run("chattr", {"-i", path_});
        else
            chmod(path_.c_str(), 0755);
    }
    std::string path_;
    bool root_;
    bool ok = false;
};

// Flips one byte in the middle of the stored data of entry `name`.
void damage_entry(const std::string& archive, const std::string& name) {
    std::string bytes = read_file(archive);
    size_t header = bytes.find(std::string("PK\x03\x04", 4));
    while (header != std::string::npos && bytes.compare(header + 30, name.size(), name) != 0)
        header = bytes.find(std::string("PK\x03\x04", 4), header + 4);
    ASSERT_NE(header, std::string::npos);
    auto number = [&](size_t at, int width) {
        unsigned long value = 0;
        for (int i = width - 1; i >= 0; --i)
            value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
        return value;
    };
    size_t data = header + 30 + number(header + 26, 2) + number(header + 28, 2);
    size_t compressed = number(header + 18, 4);
    ASSERT_GT(compressed, 4u);
    bytes[data + compressed / 2] ^= 0x55;
    write_file(archive, bytes);
}

} // namespace

TEST_F(Packing, AFailureLeavesTheArchiveAndEveryFileAsTheyWere) {
    enum class Disturbance {
        none,
        not_a_zip,
        read_only_directory,
        disk_full,
        damaged,
        damaged_then_disk_full, // the disk fills after the damaged entry is copied
    };
    enum class Extending { no, anew, in_the_tail };
    struct Case {
        const char* what;
        Disturbance disturbance;
        Extending extending; // a same-name file forces the archive or its tail to be written anew
        std::vector<std::string> arguments;
        std::string message;
        std::string damaged = "25_03_95.LO1";
        // Lines of an entry behind the one extended, that a rewrite copies;
        // none when 0. One of more than a megabyte is checked as a stream,
        // a smaller one in one piece.
        int copied_lines = 0;
    } cases[] = {
        {"the archive is not a zip",
         Disturbance::not_a_zip,
         Extending::no,
         {},
         "is not a zip archive"},
        {"the directory is read-only, adding",
         Disturbance::read_only_directory,
         Extending::no,
         {},
         "cannot write beside logs.zip"},
        {"the directory is read-only, extending",
         Disturbance::read_only_directory,
         Extending::anew,
         {},
         "cannot create logs.zip"},
        {"the directory is read-only, extending in the tail",
         Disturbance::read_only_directory,
         Extending::in_the_tail,
         {},
         "cannot write beside logs.zip"},
        {"the disk fills, adding", Disturbance::disk_full, Extending::no, {}, "Disk full"},
        {"the disk fills, extending", Disturbance::disk_full, Extending::anew, {}, "Disk full"},
        {"the disk fills, extending in the tail",
         Disturbance::disk_full,
         Extending::in_the_tail,
         {},
         "Disk full"},
        {"the archive's directory does not exist",
         Disturbance::none,
         Extending::no,
         {"-ex", "-m", "nowhere\\logs.zip", "*.LO?"},
         "nowhere\\logs.zip: Path not found"},
        {"an entry to extend is damaged",
         Disturbance::damaged,
         Extending::anew,
         {},
         "entry 25_03_95.LO1 of logs.zip is damaged"},
        {"an entry a rewrite copies is damaged",
         Disturbance::damaged,
         Extending::anew,
         {},
         "entry 24_03_95.LO1 of logs.zip is damaged",
         "24_03_95.LO1"},
        {"an entry a rewrite copies is damaged, and the disk fills after it",
         Disturbance::damaged_then_disk_full,
         Extending::anew,
         {},
         "entry 24_03_95.LO1 of logs.zip is damaged",
         "24_03_95.LO1"},
        {"a large entry a rewrite copies is damaged",
         Disturbance::damaged,
         Extending::anew,
         {},
         "entry 25_03_95.LO4 of logs.zip is damaged",
         "25_03_95.LO4",
         40000},
        {"an entry to extend in the tail is damaged",
         Disturbance::damaged,
         Extending::in_the_tail,
         {},
         "entry 25_03_95.LO1 of logs.zip is damaged"},
        {"an entry in the tail that stays as it is is damaged",
         Disturbance::damaged,
         Extending::in_the_tail,
         {},
         "entry 25_03_95.LO3 of logs.zip is damaged",
         "25_03_95.LO3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The disk is filled by a file-size limit, which wine's processes do
        // not survive.
        if (on_windows() && (c.disturbance == Disturbance::disk_full ||
                             c.disturbance == Disturbance::damaged_then_disk_full))
            continue;
        for (const std::string& name : list_dir(hist))
            unlink((hist + "/" + name).c_str());
        if (c.extending == Extending::in_the_tail)
            pack_first({{"24_03_95.LO1", log_lines("yesterday", 20000)},
                        {"25_03_95.LO1", log_lines("first run", 50)},
                        {"25_03_95.LO3", log_lines("line 3", 50)}});
        else if (c.copied_lines == 0)
            pack_first({{"24_03_95.LO1", log_lines("yesterday", 50)},
                        {"25_03_95.LO1", log_lines("first run", 50)}});
        else
            pack_first({{"24_03_95.LO1", log_lines("yesterday", 50)},
                        {"25_03_95.LO1", log_lines("first run", 50)},
                        {"25_03_95.LO4", log_lines("line 4", c.copied_lines)}});
        if (c.extending != Extending::no)
            put("25_03_95.LO1", log_lines("second run", 4000));
        put("25_03_95.LO2", log_lines("line 2", 4000));
        std::optional<long> limit;
        if (c.disturbance == Disturbance::not_a_zip)
            write_file(archive, "this is no archive\r\n");
        if (c.disturbance == Disturbance::damaged ||
            c.disturbance == Disturbance::damaged_then_disk_full)
            damage_entry(archive, c.damaged);
        if (c.disturbance == Disturbance::disk_full ||
            c.disturbance == Disturbance::damaged_then_disk_full) {
            struct stat st;
            ASSERT_EQ(stat(archive.c_str(), &st), 0);
            limit = st.st_size + 2000;
        }
        const std::map<std::string, std::string> before = directory_state(hist);
        std::optional<ReadOnlyDirectory> frozen;
        if (c.disturbance == Disturbance::read_only_directory) {
            frozen.emplace(hist);
            ASSERT_TRUE(frozen->ok) << "as root, chattr +i needs a file system that has it";
        }

        std::vector<std::string> arguments = c.arguments;
        if (arguments.empty())
            arguments = {"-ex", "-m", "logs.zip", "*.LO?"};
        RunResult result = pkzip(arguments, {.file_size_limit = limit});
        frozen.reset();

        EXPECT_NE(result.exit_status, 0);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_EQ(result.err.rfind("pkzip: ", 0), 0u) << result.err;
        EXPECT_TRUE(directory_state(hist) == before) << "the directory changed";
    }
}

namespace {

// How the entry a night extends lies in the archive.
enum class Layout {
    rewrite, // an entry as long as it lies behind the extended one: the archive is written anew
    tail,    // behind a long entry, with a short one after it: the tail is written over
};

// The archive's state before and after a night that adds two new files and
// extends one entry (or, with `extend` false, only adds).
struct Night {
    std::map<std::string, std::string> old_entries;
    std::map<std::string, std::string> sources;
    std::map<std::string, std::string> new_entries;
};

Night night(bool extend, bool existing_archive = true, Layout layout = Layout::rewrite) {
    Night n;
    if (existing_archive && layout == Layout::rewrite)
        n.old_entries = {{"24_03_95.LO1", log_lines("yesterday", 100)},
                         {"25_03_95.LO1", log_lines("first run", 100)}};
    if (existing_archive && layout == Layout::tail)
        n.old_entries = {{"24_03_95.LO1", log_lines("yesterday", 20000)},
                         {"25_03_95.LO1", log_lines("first run", 100)},
                         {"25_03_95.LO2", log_lines("line 2, first run", 40)}};
    n.sources = {{"26_03_95.LO1", log_lines("new 1", 8000)},
                 {"26_03_95.LO2", log_lines("new 2", 200)}};
    if (extend)
        n.sources["25_03_95.LO1"] = log_lines("second run", 100);
    n.new_entries = n.old_entries;
    for (const auto& [name, content] : n.sources)
        n.new_entries[name] += content;
    return n;
}

// Where the entry of `name` begins in the archive's bytes.
size_t local_header_at(const std::string& bytes, const std::string& name) {
    size_t header = bytes.find(std::string("PK\x03\x04", 4));
    while (header != std::string::npos && bytes.compare(header + 30, name.size(), name) != 0)
        header = bytes.find(std::string("PK\x03\x04", 4), header + 4);
    return header;
}

} // namespace

TEST_F(Packing, AKilledRunLeavesTheOldOrTheNewArchiveAndTheNextRunFinishes) {
    struct Case {
        const char* point;
        bool existing_archive;
        bool extend;
        Layout layout = Layout::rewrite;
    } cases[] = {
        {"rollback-record-written", true, false},
        {"entry-written", true, false},
        {"index-about-to-be-written", true, false},
        {"index-written", true, false},
        {"rollback-record-removed", true, false},
        {"archive-done", true, false},
        {"entry-written", true, true},
        {"index-about-to-be-written", true, true},
        {"index-written", true, true},
        {"archive-renamed", true, true},
        {"rollback-record-written", true, true, Layout::tail},
        {"entry-written", true, true, Layout::tail},
        {"index-about-to-be-written", true, true, Layout::tail},
        {"index-written", true, true, Layout::tail},
        {"rollback-record-removed", true, true, Layout::tail},
        {"archive-done", true, true, Layout::tail},
        {"entry-written", false, false},
        {"index-written", false, false},
        {"archive-renamed", false, false},
    };
    const std::string record = hist + "/.logs.zip.rollback";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.point) + (c.extend ? ", extending" : "") +
                     (c.layout == Layout::tail ? " in the tail" : "") +
                     (c.existing_archive ? "" : ", new archive"));
        for (const std::string& name : list_dir(hist))
            unlink((hist + "/" + name).c_str());
        Night n = night(c.extend, c.existing_archive, c.layout);
        std::string old_bytes;
        if (c.existing_archive) {
            pack_first(n.old_entries);
            old_bytes = read_file(archive);
        }
        for (const auto& [name, content] : n.sources)
            put(name, content);

        RunResult killed = pkzip_killed_at(c.point, {"-ex", "-m", "logs.zip", "*.LO?"});
        ASSERT_EQ(killed.exit_status, 128 + SIGKILL) << killed.err;
        // Whatever the run left beside the archive is hidden: no pattern,
        // *.LO? least of all, can take it for a history file.
        for (const std::string& name : list_dir(hist)) {
            EXPECT_TRUE(name[0] == '.' || name == "logs.zip" || n.sources.count(name)) << name;
        }
        // Without a rollback record the archive must be whole as it stands;
        // with one, the next start puts it back first.
        if (!exists(record) && exists(archive)) {
            EXPECT_TRUE(unzip_tests_good(archive));
            std::vector<std::string> left = summary(contents(archive));
            EXPECT_TRUE(left == summary(n.old_entries) || left == summary(n.new_entries))
                << ::testing::PrintToString(left);
        }
        for (const auto& [name, content] : n.sources) {
            if (exists(hist + "/" + name)) {
                EXPECT_TRUE(read_file(hist + "/" + name) == content) << name << " changed";
            }
        }

        // Started again with nothing to add: the archive is the old or the
        // new one, and no record or temporary file is left.
        RunResult restarted = pkzip({"-ex", "-m", "logs.zip", "*.NONE"});
        EXPECT_EQ(restarted.exit_status, 0) << restarted.err;
        EXPECT_EQ(restarted.out.substr(restarted.out.find("pkzip: ")),
                  "pkzip: no file matches *.NONE\n");
        EXPECT_EQ(restarted.err, "");
        if (c.existing_archive || exists(archive)) {
            EXPECT_TRUE(unzip_tests_good(archive));
            std::vector<std::string> left = summary(contents(archive));
            EXPECT_TRUE(left == summary(n.old_entries) || left == summary(n.new_entries))
                << ::testing::PrintToString(left);
        }
        EXPECT_FALSE(exists(record));
        EXPECT_FALSE(exists(hist + "/.logs.zip.new"));

        // Where a file that stayed cannot be proved the one its entry's
        // record names, it is stored whole again behind what is stored.
        std::map<std::string, std::string> expected = n.new_entries;
        if (!identities_provable()) {
            expected = exists(archive) ? contents(archive) : std::map<std::string, std::string>{};
            for (const auto& [name, content] : n.sources) {
                if (exists(hist + "/" + name))
                    expected[name] += content;
            }
        }
        RunResult again = pkzip({"-ex", "-m", "logs.zip", "*.LO?"});
        EXPECT_EQ(again.exit_status, 0) << again.err;
        EXPECT_TRUE(unzip_tests_good(archive));
        EXPECT_EQ(summary(contents(archive)), summary(expected));
        EXPECT_TRUE(contents(archive) == expected) << "contents differ";
        EXPECT_EQ(left_in(hist), std::vector<std::string>{"logs.zip"});
        if (c.layout == Layout::tail) {
            // Nothing before the tail moved.
            size_t tail = local_header_at(old_bytes, "25_03_95.LO1");
            ASSERT_NE(tail, std::string::npos);
            EXPECT_EQ(read_file(archive).compare(0, tail, old_bytes, 0, tail), 0);
        }
    }
}

// A rollback record that cannot be trusted is neither applied nor removed:
// the run stops before it touches anything.
// A night is kept only once the archive reads back as the night wrote it:
// the index records it kept, byte for byte as they were, and the entries it
// added. A record changed under it after it wrote the index, as a failing
// disk or another writer would change it, takes the night back: the archive
// as it was, the log still there.
TEST_F(Packing, ANightThatDoesNotReadBackAsWrittenIsTakenBack) {
    struct Case {
        const char* what;
        int record;     // of the new index, the first two kept
        std::size_t at; // the field changed, in the record
        std::string why;
    } cases[] = {
        {"a kept record's date", 0, 12, "24_03_95.LO1"},
        {"a kept record's attributes", 1, 38, "24_03_95.LO2"},
        {"a kept record's CRC", 1, 16,
         "the index of logs.zip is damaged: entry 24_03_95.LO2 has another CRC in its local "
         "header"},
        {"the new entry's CRC", 2, 16,
         "the index of logs.zip is damaged: entry 25_03_95.LO1 has another CRC in its local "
         "header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : list_dir(hist))
            unlink((hist + "/" + name).c_str());
        pack_first(
            {{"24_03_95.LO1", log_lines("first", 30)}, {"24_03_95.LO2", log_lines("second", 30)}});
        const std::string old_bytes = read_file(archive);
        put("25_03_95.LO1", log_lines("tonight", 30));
        ScratchDir control;
        const std::string go = control / "go";
        Started started =
            start(test_program("pkzip_crashable"), {"-ex", "-m", "logs.zip", "*.LO?"},
                  with_defaults({.env = stop_at("index-written", go)}), control / "run");
        ASSERT_GT(started.pid, 0);
        ASSERT_TRUE(has_stopped(started, go)) << read_file(started.err);
        {
            std::string bytes = read_file(archive);
            const std::size_t record = index_record_at(bytes, c.record);
            ASSERT_NE(record, std::string::npos);
            bytes.at(record + c.at) ^= 1;
            write_file(archive, bytes);
        }
        let_go_on(started, go);
        EXPECT_EQ(started.wait(), 1);
        EXPECT_EQ(read_messages(started.err),
                  "pkzip: the new logs.zip did not read back as written (" + c.why + ")\n");
        EXPECT_TRUE(read_file(archive) == old_bytes) << "the archive is not as it was";
        EXPECT_EQ(list_dir(hist), (std::vector<std::string>{"25_03_95.LO1", "logs.zip"}));
        EXPECT_EQ(read_file(hist + "/25_03_95.LO1"), log_lines("tonight", 30));
    }
}

TEST_F(Packing, ADamagedRollbackRecordStopsTheRun) {
    enum class Damage { flipped_byte, cut_short, archive_shorter_than_the_tail, archive_replaced };
    const std::string damaged =
        "pkzip: the rollback record of logs.zip is damaged; logs.zip may be incomplete\n";
    struct Case {
        const char* what;
        Layout layout;
        Damage damage;
        std::string err;
    } cases[] = {
        {"a byte of the saved index flipped", Layout::rewrite, Damage::flipped_byte, damaged},
        {"a byte of the saved tail flipped", Layout::tail, Damage::flipped_byte, damaged},
        {"the record cut short", Layout::tail, Damage::cut_short, damaged},
        {"an archive that ends before the saved tail begins", Layout::tail,
         Damage::archive_shorter_than_the_tail, damaged},
        {"the archive replaced by another file of the same bytes", Layout::tail,
         Damage::archive_replaced,
         "pkzip: the rollback record of logs.zip is for another file; logs.zip may be "
         "incomplete\n"},
    };
    const std::string record = hist + "/.logs.zip.rollback";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : list_dir(hist))
            unlink((hist + "/" + name).c_str());
        Night n = night(c.layout == Layout::tail, true, c.layout);
        pack_first(n.old_entries);
        for (const auto& [name, content] : n.sources)
            put(name, content);
        ASSERT_EQ(pkzip_killed_at("index-about-to-be-written", {"-ex", "-m", "logs.zip", "*.LO?"})
                      .exit_status,
                  128 + SIGKILL);
        std::string bytes = read_file(record);
        ASSERT_GT(bytes.size(), 40u);
        if (c.damage == Damage::flipped_byte) {
            bytes[bytes.size() / 2] ^= 0x01;
            write_file(record, bytes);
        } else if (c.damage == Damage::cut_short) {
            write_file(record, bytes.substr(0, bytes.size() - 5));
        } else if (c.damage == Damage::archive_replaced) {
            // Made while the old one still stands, so it cannot get its inode.
            write_file(archive + ".copy", read_file(archive));
            ASSERT_EQ(rename((archive + ".copy").c_str(), archive.c_str()), 0);
        } else {
            // The saved tail's offset, as the record holds it: after the
            // magic, the archive's device and inode and its old length.
            unsigned long offset = 0;
            for (int i = 7; i >= 0; --i)
                offset = offset << 8 | static_cast<unsigned char>(bytes[32 + i]);
            ASSERT_GT(offset, 100u);
            ASSERT_EQ(truncate(archive.c_str(), static_cast<off_t>(offset - 100)), 0);
        }
        std::map<std::string, std::string> before = directory_state(hist);
        // Run as root on Linux, the killed run's lock was never beside the
        // archive; elsewhere the lock file it left goes when the next run ends.
        if (lock_beside_the_archive()) {
            EXPECT_EQ(before.erase(".logs.zip.lock"), 1u);
        } else {
            EXPECT_EQ(before.count(".logs.zip.lock"), 0u);
        }

        RunResult result = pkzip({"-ex", "-m", "logs.zip", "*.LO?"});
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, c.err);
        EXPECT_TRUE(directory_state(hist) == before) << "the directory changed";
    }
}

TEST_F(Packing, AddingANightWritesTheNewEntriesAndTheIndexOnly) {
    // An archive of many megabytes that does not compress.
    std::string noise(1 << 20, '\0');
    unsigned state = 1;
    for (int file = 0; file < 12; ++file) {
        for (char& byte : noise) {
            state = state * 1103515245u + 12345u;
            byte = static_cast<char>(state >> 23);
        }
        put("0" + std::to_string(file % 10) + "_0" + std::to_string(1 + file / 10) + "_95.LO1",
            noise);
    }
    ASSERT_EQ(pkzip({"-m", "logs.zip", "*.LO?"}).exit_status, 0);
    const std::string old_bytes = read_file(archive);
    struct stat old_stat;
    ASSERT_EQ(stat(archive.c_str(), &old_stat), 0);
    ASSERT_GT(old_bytes.size(), 12u << 20);

    for (int line = 1; line <= 4; ++line)
        put("25_03_95.LO" + std::to_string(line), log_lines("line " + std::to_string(line), 500));
    const std::string report = dir / "io";
    RunOptions options;
    options.env["VEK_TEST_IO_REPORT"] = report;
    RunResult result = run(test_program("pkzip_crashable"), {"-ex", "-m", "logs.zip", "*.LO?"},
                           with_defaults(options));
    ASSERT_EQ(result.exit_status, 0) << result.err;

    const std::string new_bytes = read_file(archive);
    struct stat new_stat;
    ASSERT_EQ(stat(archive.c_str(), &new_stat), 0);
    EXPECT_EQ(new_stat.st_ino, old_stat.st_ino) << "the archive was replaced, not added to";
    // Everything before the old index is as it was.
    size_t old_index = old_bytes.find(std::string("PK\x01\x02", 4));
    ASSERT_NE(old_index, std::string::npos);
    EXPECT_EQ(new_bytes.compare(0, old_index, old_bytes, 0, old_index), 0);

    EXPECT_EQ(python_listing(archive).size(), 16u);
    // Wine counts no process's transfers.
    if (on_windows())
        return;
    std::string io = read_file(report);
    size_t at = io.find("wchar: ");
    ASSERT_NE(at, std::string::npos) << io;
    unsigned long written = std::stoul(io.substr(at + 7));
    const unsigned long added = new_bytes.size() - old_index; // new entries and index
    EXPECT_LE(written, 2 * added) << "bytes written";
    EXPECT_LT(written, old_bytes.size() / 50);
    // Nor are the old entries' data read: the index check reads their local
    // headers only.
    at = io.find("rchar: ");
    ASSERT_NE(at, std::string::npos) << io;
    unsigned long read = std::stoul(io.substr(at + 7));
    EXPECT_LT(read, old_bytes.size() / 10) << "bytes read";
}

// Extending the first of many small entries rewrites the archive: its cost
// is the archive's bytes, read about once, not a read for every entry.
TEST_F(Packing, ARewriteReadsTheArchiveAboutOnce) {
    static const char* script = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for i in range(20000):
        z.writestr('%05d.LO1' % i, 'old %d line of a log\r\n' % i * 3)
)";
    ASSERT_EQ(run("python3", {"-c", script, archive}).exit_status, 0);
    const std::string old_bytes = read_file(archive);
    put("00000.LO1", "a later line\r\n");
    const std::string report = dir / "io";
    RunOptions options;
    options.env["VEK_TEST_IO_REPORT"] = report;
    RunResult result = run(test_program("pkzip_crashable"), {"-ex", "-m", "logs.zip", "*.LO?"},
                           with_defaults(options));
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "Extending 00000.LO1\n");

    // Wine counts no process's transfers.
    if (!on_windows()) {
        std::string io = read_file(report);
        size_t at = io.find("rchar: ");
        ASSERT_NE(at, std::string::npos) << io;
        unsigned long read = std::stoul(io.substr(at + 7));
        // The old archive once, its index for the plan, the new one's
        // index, copies and changed entry for the check (headers this close
        // together are read with the bytes between them): 3.9 times here.
        EXPECT_LE(read, 4 * old_bytes.size()) << "bytes read";
    }

    ASSERT_TRUE(unzip_tests_good(archive));
    std::vector<ListedEntry> listing = python_listing(archive);
    ASSERT_EQ(listing.size(), 20000u);
    EXPECT_EQ(listing[0].name, "00000.LO1");
    EXPECT_EQ(unzip_content(archive, "00000.LO1"),
              "old 0 line of a log\r\nold 0 line of a log\r\nold 0 line of a log\r\n"
              "a later line\r\n");
    EXPECT_EQ(unzip_content(archive, "19999.LO1"), std::string("old 19999 line of a log\r\n") +
                                                       "old 19999 line of a log\r\n" +
                                                       "old 19999 line of a log\r\n");
}

// A second pack of the day behind years of history: only the day's entries
// and the index are written, over the old ones, and everything before them
// stays byte for byte.
TEST_F(Packing, ASecondPackOfTheDayWritesTheTailOnly) {
    std::string noise(1 << 20, '\0');
    unsigned state = 7;
    for (int file = 0; file < 12; ++file) {
        for (char& byte : noise) {
            state = state * 1103515245u + 12345u;
            byte = static_cast<char>(state >> 23);
        }
        put("0" + std::to_string(file % 10) + "_0" + std::to_string(1 + file / 10) + "_95.LO1",
            noise);
    }
    ASSERT_EQ(pkzip({"-m", "logs.zip", "*.LO?"}).exit_status, 0);
    std::map<std::string, std::string> day;
    for (int line = 1; line <= 4; ++line) {
        std::string name = "25_03_95.LO" + std::to_string(line);
        // Line 1's entry keeps its place and spans whole pages that are
        // not written again.
        day[name] = log_lines("first run, line " + std::to_string(line), line == 1 ? 20000 : 500);
        put(name, day[name]);
    }
    ASSERT_EQ(pkzip({"-ex", "-m", "logs.zip", "*.LO?"}).exit_status, 0);
    const std::string old_bytes = read_file(archive);
    struct stat old_stat;
    ASSERT_EQ(stat(archive.c_str(), &old_stat), 0);
    const size_t tail = local_header_at(old_bytes, "25_03_95.LO1");
    ASSERT_NE(tail, std::string::npos);
    ASSERT_GT(tail, 12u << 20);

    // Line 3 had no calls since.
    for (int line : {1, 2, 4}) {
        std::string name = "25_03_95.LO" + std::to_string(line);
        std::string more = log_lines("second run, line " + std::to_string(line), 300);
        put(name, more);
        day[name] += more;
    }
    const std::string report = dir / "io";
    RunOptions options;
    options.env["VEK_TEST_IO_REPORT"] = report;
    RunResult result = run(test_program("pkzip_crashable"), {"-ex", "-m", "logs.zip", "*.LO?"},
                           with_defaults(options));
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out,
              "Extending 25_03_95.LO1\nExtending 25_03_95.LO2\nExtending 25_03_95.LO4\n");

    const std::string new_bytes = read_file(archive);
    struct stat new_stat;
    ASSERT_EQ(stat(archive.c_str(), &new_stat), 0);
    EXPECT_EQ(new_stat.st_ino, old_stat.st_ino) << "the archive was replaced, not written over";
    EXPECT_EQ(new_bytes.compare(0, tail, old_bytes, 0, tail), 0) << "bytes before the tail moved";
    EXPECT_EQ(local_header_at(new_bytes, "25_03_95.LO1"), tail);

    // Wine counts no process's transfers.
    if (!on_windows()) {
        std::string io = read_file(report);
        size_t at = io.find("wchar: ");
        ASSERT_NE(at, std::string::npos) << io;
        unsigned long written = std::stoul(io.substr(at + 7));
        const unsigned long needed = new_bytes.size() - tail; // the day's entries and the index
        EXPECT_LE(written, 2 * needed) << "bytes written";
        EXPECT_LT(written, old_bytes.size() / 50);
    }

    ASSERT_TRUE(unzip_tests_good(archive));
    std::vector<ListedEntry> listing = python_listing(archive);
    ASSERT_EQ(listing.size(), 16u);
    for (int line = 1; line <= 4; ++line) {
        std::string name = "25_03_95.LO" + std::to_string(line);
        EXPECT_EQ(listing[11 + line].name, name);
        EXPECT_EQ(unzip_content(archive, name), day[name]) << name;
    }
    EXPECT_EQ(left_in(hist), std::vector<std::string>{"logs.zip"});
}

TEST_F(Packing, MemoryStaysBoundedForAFileFarBeyondIt) {
    VEK_LINUX_ONLY("the peak memory is read from /proc/self/status");
    // 160 MiB of log, packed without -ex to keep the test quick.
    {
        std::string piece = log_lines("busy line", 20000);
        FILE* out = std::fopen((hist + "/25_03_95.LO1").c_str(), "wb");
        ASSERT_TRUE(out);
        for (size_t written = 0; written < (160u << 20); written += piece.size())
            std::fwrite(piece.data(), 1, piece.size(), out);
        std::fclose(out);
    }
    struct stat source;
    ASSERT_EQ(stat((hist + "/25_03_95.LO1").c_str(), &source), 0);
    const std::string report = dir / "status";
    RunOptions options;
    options.env["VEK_TEST_STATUS_REPORT"] = report;
    // Under AddressSanitizer freed memory is held back for a while; without
    // this its holdings, not the archiver's, would be measured.
    options.env["ASAN_OPTIONS"] = "quarantine_size_mb=1";
    RunResult result =
        run(test_program("pkzip_crashable"), {"logs.zip", "*.LO?"}, with_defaults(options));
    ASSERT_EQ(result.exit_status, 0) << result.err;
    std::string status = read_file(report);
    size_t at = status.find("VmHWM:");
    ASSERT_NE(at, std::string::npos);
    unsigned long peak_kib = std::stoul(status.substr(at + 6));
    EXPECT_LT(peak_kib, 96ul * 1024) << "peak resident memory";
    std::vector<ListedEntry> listing = python_listing(archive);
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0].size, static_cast<std::uint64_t>(source.st_size));
}

// A night that adds in place leaves a record of what it proved of the
// archive, so that the next night reads only the index. The record holds
// only for that very archive, and only where it is ours: what another
// program or user did in between is found as a night without it finds it.
TEST_F(Packing, WhatANightProvedHoldsOnlyForThatVeryArchiveAndOnlyWhereItIsOurs) {
    struct Case {
        const char* what;
        std::function<void(const std::string& archive, const std::string& record)> between;
        bool linux_only;
        int status;
        std::string err;
    } cases[] = {
        {"nothing happens between the nights", [](const std::string&, const std::string&) {}, false,
         0, ""},
        {"another program changes a local header in place, the archive's size the same",
         [](const std::string& archive, const std::string&) {
             std::string bytes = read_file(archive);
             bytes[30] = 'X'; // the first entry's name, in its local header
             write_file(archive, bytes);
         },
         false, 1,
         "pkzip: the index of logs.zip is damaged: entry 25_03_95.LO1 has another name in its "
         "local header\n"},
        {"a record that says otherwise, cut short",
         [](const std::string&, const std::string& record) {
             // As the control below has it, but for its last newline: were
             // a record cut short believed, the entries would overlap.
             std::string text = read_file(record);
             const std::size_t lengths = text.find('\n', text.find('\n', 14) + 1) + 1;
             write_file(record, text.substr(0, lengths) + "131100\n131100");
         },
         false, 0, ""},
        {"a record that says otherwise, of another user",
         [](const std::string&, const std::string& record) {
             std::string text = read_file(record);
             // Each entry's local header as long as one may be: the entries
             // would overlap, were the record believed.
             const std::size_t lengths = text.find('\n', text.find('\n', 14) + 1) + 1;
             text = text.substr(0, lengths) + "131100\n131100\n";
             write_file(record, text);
             ASSERT_EQ(chown(record.c_str(), 65534, 65534), 0);
         },
         true, 0, ""},
        // The control: a record of ours is believed, where the archive is as
        // it left it. The night refuses; nothing is lost.
        {"a record of ours that says otherwise",
         [](const std::string&, const std::string& record) {
             std::string text = read_file(record);
             const std::size_t lengths = text.find('\n', text.find('\n', 14) + 1) + 1;
             write_file(record, text.substr(0, lengths) + "131100\n131100\n");
         },
         false, 1,
         "pkzip: the index of logs.zip is damaged: entry 26_03_95.LO1 overlaps entry "
         "25_03_95.LO1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.linux_only && on_windows())
            continue;
        ScratchDir scratch;
        hist = scratch / "hist";
        archive = scratch / "hist/logs.zip";
        const std::string record = hist + "/.logs.zip.checked";
        make_dir(hist);
        pack_first({{"25_03_95.LO1", log_lines("first night", 30)}});
        put("26_03_95.LO1", log_lines("second night", 30));
        ASSERT_EQ(pkzip({"-ex", "-m", "logs.zip", "*.LO?"}).exit_status, 0);
        ASSERT_TRUE(exists(record));
        const std::string before = read_file(archive);

        c.between(archive, record);
        put("27_03_95.LO1", log_lines("third night", 30));
        RunResult third = pkzip({"-ex", "-m", "logs.zip", "*.LO?"});
        EXPECT_EQ(third.exit_status, c.status) << third.err;
        EXPECT_EQ(third.err, c.err);
        if (c.status == 0) {
            EXPECT_TRUE(unzip_tests_good(archive));
            EXPECT_EQ(contents(archive), (std::map<std::string, std::string>{
                                             {"25_03_95.LO1", log_lines("first night", 30)},
                                             {"26_03_95.LO1", log_lines("second night", 30)},
                                             {"27_03_95.LO1", log_lines("third night", 30)}}));
            EXPECT_FALSE(exists(hist + "/27_03_95.LO1"));
        } else {
            EXPECT_EQ(read_file(hist + "/27_03_95.LO1"), log_lines("third night", 30));
            if (c.err.find("overlaps") != std::string::npos) {
                EXPECT_EQ(read_file(archive), before);
            }
        }
    }
}

// A record that no longer describes the archive goes with the next night
// that reads it, and so does what a stopped write of it left, even where
// that night writes nothing.
TEST_F(Packing, ARecordThatNoLongerDescribesTheArchiveGoesWithWhatAStoppedWriteLeft) {
    pack_first({{"25_03_95.LO1", log_lines("first night", 30)}});
    put("26_03_95.LO1", log_lines("second night", 30));
    ASSERT_EQ(pkzip({"-ex", "logs.zip", "*.LO?"}).exit_status, 0);
    ASSERT_TRUE(exists(hist + "/.logs.zip.checked"));
    write_file(hist + "/..logs.zip.checked.AbCdEf", "vek checked 1\n");
    // Another program touches the archive: its change time moves on.
    set_mtime(archive, march_25_1995);

    RunResult again = pkzip({"-ex", "logs.zip", "*.LO?"});
    EXPECT_EQ(again.exit_status, 0) << again.err;
    EXPECT_EQ(again.out, identities_provable() ? "26_03_95.LO1 is already stored\n"
                                               : "Extending 26_03_95.LO1\n");
    EXPECT_EQ(list_dir(hist), (std::vector<std::string>{"26_03_95.LO1", "logs.zip"}));
}
