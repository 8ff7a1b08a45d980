// Archives of years of nights, and nights whose few small logs are shared
// among the threads: what reads back must be what was packed.
#include "test_support.h"
#include "zip_check.h"

#include <ctime>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace vek::test;

namespace {

// A history file name for `day` days after 1 January 1990.
std::string history_name(int day, int line) {
    std::time_t when = 631152000 + 86400L * day;
    std::tm utc{};
    gmtime_r(&when, &utc);
    char name[32];
    std::snprintf(name, sizeof name, "%02d_%02d_%02d.LO%d", utc.tm_mday, utc.tm_mon + 1,
                  utc.tm_year % 100, line);
    return name;
}

RunResult pkzip_in(const std::string& cwd, const std::vector<std::string>& arguments) {
    RunOptions options;
    options.cwd = cwd;
    options.env["TZ"] = "UTC";
    return run(pkzip_program(), arguments, options);
}

} // namespace

TEST(ManyDays, ANightJoinsAnArchiveWhoseIndexIsLargerThanOneRead) {
    ScratchDir dir;
    const std::string hist = dir / "hist";
    const std::string archive = hist + "/logs.zip";
    make_dir(hist);
    // Four lines over 1500 days (1990 to early 1994): an index of some 340 KB.
    const int days = 1500;
    for (int day = 0; day < days; ++day)
        for (int line = 1; line <= 4; ++line)
            write_file(hist + "/" + history_name(day, line),
                       log_lines("day " + std::to_string(day), 1 + (day + line) % 3));
    RunResult first = pkzip_in(hist, {"-m", "logs.zip", "*.LO?"});
    ASSERT_EQ(first.exit_status, 0) << first.err;
    const std::string old_bytes = read_file(archive);
    const size_t old_index = old_bytes.find(std::string("PK\x01\x02", 4));
    ASSERT_NE(old_index, std::string::npos);
    ASSERT_GT(old_bytes.size() - old_index, 300u << 10) << "the index must outgrow one read";
    const std::vector<ListedEntry> old_listing = python_listing(archive);
    ASSERT_EQ(old_listing.size(), 4u * days);

    // The night after: four logs each larger than a thread's share.
    std::map<std::string, std::string> night;
    for (int line = 1; line <= 4; ++line)
        night[history_name(days, line)] = log_lines("night line " + std::to_string(line), 4000);
    for (const auto& [name, content] : night)
        write_file(hist + "/" + name, content);
    RunResult added = pkzip_in(hist, {"-ex", "-m", "logs.zip", "*.LO?"});
    ASSERT_EQ(added.exit_status, 0) << added.err;

    EXPECT_TRUE(unzip_tests_good(archive));
    const std::vector<ListedEntry> listing = python_listing(archive);
    ASSERT_EQ(listing.size(), 4u * days + 4);
    EXPECT_EQ(std::vector<ListedEntry>(listing.begin(), listing.begin() + 4 * days), old_listing);
    for (const auto& [name, content] : night) {
        EXPECT_TRUE(unzip_content(archive, name) == content) << name;
        EXPECT_FALSE(exists(hist + "/" + name)) << name;
    }
    EXPECT_EQ(read_file(archive).compare(0, old_index, old_bytes, 0, old_index), 0)
        << "the earlier days were rewritten";
}

TEST(ManyDays, SmallLogsSharedAmongTheThreadsReadBackWhole) {
    struct Case {
        int files;
        int lines; // of about 60 bytes
    } cases[] = {
        {1, 3000},  // one file across every thread
        {4, 3500},  // a night of four 200 KiB logs
        {3, 1100},  // pieces of the shortest length
        {4, 1},     // too small to cut
        {2, 70000}, // pieces of the longest length
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        std::map<std::string, std::string> files;
        for (int line = 1; line <= c.files; ++line)
            files[history_name(0, line)] =
                log_lines("line " + std::to_string(line), c.lines + line * 7);
        for (const auto& [name, content] : files)
            write_file(dir / name, content);
        RunResult result = pkzip_in(dir.path(), {"-ex", "-m", "logs.zip", "*.LO?"});
        ASSERT_EQ(result.exit_status, 0) << result.err;
        const std::string archive = dir / "logs.zip";
        EXPECT_TRUE(unzip_tests_good(archive)) << c.files << " × " << c.lines;
        for (const auto& [name, content] : files)
            EXPECT_TRUE(unzip_content(archive, name) == content) << name << " of " << c.files;
        EXPECT_EQ(python_listing(archive).size(), static_cast<size_t>(c.files));
    }
}
