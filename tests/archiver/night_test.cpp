// Whole nights of vek -DP with the bundled interpreter and archiver: the
// history packed into logs.zip, as readers that nobody here wrote see it.
#include "test_support.h"
#include "zip_check.h"

#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace vek::test;

namespace {

// Twenty lines, stamped 02:10:07 to 02:29:07. The line number and `night` are written into each of
// them, so logs of different lines or runs never have equal content and a mixed-up entry can't
// pass.
std::string mailer_log(int line, const std::string& night) {
    std::string text;
    for (int i = 0; i < 20; ++i)
        text += "+ 25 Mar 02:" + std::to_string(10 + i) + ":07 " + night + " line " +
                std::to_string(line) + " session " + std::to_string(i) + " CONNECT 28800\r\n";
    return text;
}

// Sets access and modified time alike, to a whole second. A failed ASSERT_EQ leaves only this
// helper, not the test that called it.
void set_mtime(const std::string& path, time_t when) {
    timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Each test gets a scratch directory of its own, with the configuration, the mailer's home and the
// history side by side.
struct PackingNight : ::testing::Test {
    PackingNight() {
        make_dir(dir / "cfg");
        make_dir(dir / "mail");
        make_dir(dir / "hist");
        configure("../mail/", "../hist/");
    }

    // The paths are relative to cfg, where `vek` is run: "../mail/" is the scratch directory's
    // mail. The home comes first and the history second. Call it again before a run to change
    // them.
    void configure(const std::string& home_dir, const std::string& history_dir) {
        write_file(dir / "cfg/vek.cfg", home_dir + "\r\n" + history_dir + "\r\n");
    }

    // The mailer's four logs in `home`; their contents by file name.
    std::map<std::string, std::string> write_logs(const std::string& home,
                                                  const std::string& night) {
        // The returned contents are what a test later compares with the archive. File names don't
        // depend on `night`, so a second call gives the same four names with new text.
        std::map<std::string, std::string> logs;
        for (int line = 1; line <= 4; ++line) {
            std::string name = "FERRIX" + std::to_string(line) + ".LOG";
            logs[name] = mailer_log(line, night);
            write_file(dir / (home + "/" + name), logs[name]);
        }
        return logs;
    }

    // vek on 25 March 1995 in the configuration directory, with the bundled
    // interpreter, which finds the bundled pkzip beside itself.
    RunResult vek(const std::string& switches) {
        // The faked date is what makes tonight's history files 25_03_95.LO1 to LO4, and TZ fixes
        // the zone so that the machine's own can't shift the day.
        RunOptions options{.cwd = dir / "cfg",
                           .env = {{"COMSPEC", std::nullopt}, {"TZ", "UTC"}},
                           .prefix = faketime("1995-03-25 10:00:00")};
        return run(vek_program(), {switches}, options);
    }

    // Entries of one name would fall together here, and the archive's order is lost; a test that
    // needs either takes `python_listing` itself.
    std::map<std::string, ListedEntry> listed(const std::string& archive) {
        std::map<std::string, ListedEntry> by_name;
        for (const ListedEntry& entry : python_listing(archive))
            by_name[entry.name] = entry;
        return by_name;
    }

    // Must stay declared before `archive`, whose initial value is built from it.
    ScratchDir dir;
    std::string archive = dir / "hist/logs.zip";
};

// Info-ZIP's zipinfo, one line per entry: its size, method and name.
std::map<std::string, std::string> zipinfo_lines(const std::string& archive) {
    RunResult result = run("zipinfo", {"-s", archive});
    std::map<std::string, std::string> lines;
    std::istringstream in(result.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string permissions, version, system, size, kind, method, date, time, name;
        // Lines of fewer than nine words are dropped. A longer summary line may leave a stray key,
        // which does no harm because callers look up by file name. The value reads like "1500
        // defX".
        if (fields >> permissions >> version >> system >> size >> kind >> method >> date >> time >>
            name)
            lines[name] = size + " " + method;
    }
    return lines;
}

} // namespace

TEST_F(PackingNight, TakesEveryHistoryFileIntoOneArchiveAndLeavesNone) {
    // Three earlier days, as earlier nights that did not pack left them.
    const time_t march_22_1995 = 795830400 + 2 * 3600 + 30 * 60 + 17; // 02:30:17 UTC
    // Zip's DOS times count in steps of two seconds, so the odd second 17 can't be held exactly;
    // the stamps are compared in the form `dos_stamp` gives. The last file is three seconds later,
    // at 02:30:20.
    const std::vector<std::pair<std::string, time_t>> earlier = {
        {"22_03_95.LO1", march_22_1995},
        {"23_03_95.LO2", march_22_1995 + 86400},
        {"24_03_95.LO1", march_22_1995 + 2 * 86400},
        {"24_03_95.LO4", march_22_1995 + 2 * 86400 + 3},
    };
    std::map<std::string, std::string> expected;
    for (const auto& [name, when] : earlier) {
        expected[name] = mailer_log(name.back() - '0', name.substr(0, 8));
        write_file(dir / ("hist/" + name), expected[name]);
        set_mtime(dir / ("hist/" + name), when);
    }
    // Character 6 of FERRIX3.LOG is its line number, so that log is expected as 25_03_95.LO3. With
    // the four earlier files this makes eight entries.
    for (const auto& [name, content] : write_logs("mail", "tonight"))
        expected["25_03_95.LO" + name.substr(6, 1)] = content;

    // Taken on both sides of the run, outside the faked clock, to bound the stamps of the files
    // written during it.
    const time_t before = time(nullptr);
    RunResult result = vek("-DP");
    const time_t after = time(nullptr);
    ASSERT_EQ(result.exit_status, 0);

    EXPECT_EQ(list_dir(dir / "hist"), std::vector<std::string>{"logs.zip"});
    EXPECT_TRUE(list_dir(dir / "mail").empty());
    ASSERT_TRUE(unzip_tests_good(archive));
    std::map<std::string, ListedEntry> entries = listed(archive);
    std::map<std::string, std::string> info = zipinfo_lines(archive);
    // Equal counts here and each expected name found below mean that the archive holds no other
    // names.
    ASSERT_EQ(entries.size(), expected.size());
    for (const auto& [name, content] : expected) {
        SCOPED_TRACE(name);
        ASSERT_EQ(entries.count(name), 1u);
        const ListedEntry& entry = entries[name];
        EXPECT_EQ(entry.size, content.size());
        EXPECT_EQ(entry.crc, crc_of(content));
        EXPECT_EQ(entry.method, 8) << "deflate";
        EXPECT_EQ(info[name], std::to_string(content.size()) + " defX")
            << "zipinfo sees the size and deflate at its strongest";
        EXPECT_EQ(unzip_content(archive, name), content);
    }
    for (const auto& [name, when] : earlier)
        EXPECT_EQ(entries[name].date_time, dos_stamp(when)) << name;
    // Tonight's files were written during the run, by the real clock.
    for (int line = 1; line <= 4; ++line) {
        // The stamps are strings, so this comparison needs a form that sorts as time does. The 2
        // seconds added to `after` leave room for the two-second step.
        const std::string& stamp = entries["25_03_95.LO" + std::to_string(line)].date_time;
        EXPECT_GE(stamp, dos_stamp(before));
        EXPECT_LE(stamp, dos_stamp(after + 2));
    }
}

TEST_F(PackingNight, ASecondPackOfTheDayExtendsItsEntries) {
    std::map<std::string, std::string> first = write_logs("mail", "first run");
    ASSERT_EQ(vek("-DP").exit_status, 0);
    // The first run has emptied the home, so the logs are written afresh under the same names. The
    // faked date is the same too, so this run's history files have names that the archive already
    // holds.
    std::map<std::string, std::string> second = write_logs("mail", "second run");
    ASSERT_EQ(vek("-DP").exit_status, 0);

    EXPECT_EQ(list_dir(dir / "hist"), std::vector<std::string>{"logs.zip"});
    ASSERT_TRUE(unzip_tests_good(archive));
    std::vector<ListedEntry> listing = python_listing(archive);
    // Four and not eight: the second run adds to the entries of the first. They also keep their
    // places, LO1 to LO4, with the older text in front.
    ASSERT_EQ(listing.size(), 4u);
    for (int line = 1; line <= 4; ++line) {
        std::string log = "FERRIX" + std::to_string(line) + ".LOG";
        std::string name = "25_03_95.LO" + std::to_string(line);
        EXPECT_EQ(listing[line - 1].name, name);
        EXPECT_EQ(unzip_content(archive, name), first[log] + second[log]) << name;
    }
}

// The pattern *.LO? takes LOG too: in a history directory that is also the
// mailer's home, -PD leaves the mailer's logs there and packs them with the
// history files.
TEST_F(PackingNight, InTheMailersHomeThePackTakesItsLogsToo) {
    // Replaces the constructor's configuration, making one directory both home and history.
    configure("../mail/", "../mail/");
    std::map<std::string, std::string> logs = write_logs("mail", "tonight");
    ASSERT_EQ(vek("-PD").exit_status, 0);

    // The fixture's `archive` points into hist, which this test doesn't use.
    std::string archive_here = dir / "mail/logs.zip";
    ASSERT_TRUE(unzip_tests_good(archive_here));
    std::map<std::string, ListedEntry> entries = listed(archive_here);
    // Each of the four logs is held twice, under its own name and under its history name, with the
    // same content.
    ASSERT_EQ(entries.size(), 8u);
    for (int line = 1; line <= 4; ++line) {
        std::string log = "FERRIX" + std::to_string(line) + ".LOG";
        EXPECT_EQ(unzip_content(archive_here, log), logs[log]);
        EXPECT_EQ(unzip_content(archive_here, "25_03_95.LO" + std::to_string(line)), logs[log]);
    }
    // Both sets of files are gone from the directory once packed; only the archive is left.
    EXPECT_EQ(list_dir(dir / "mail"), std::vector<std::string>{"logs.zip"});
}
