// The night's plan: what becomes of each file beside the entries the archive
// holds, decided from their contents alone.
#include "archiver_error.h"
#include "night_plan.h"

#include <gtest/gtest.h>
#include <map>

using namespace vek;

namespace {

// Entries and files held in memory; an entry marked damaged fails once read.
class MemorySources : public PlanSources {
  public:
    std::vector<std::string> entries;
    std::vector<std::string> files;
    std::size_t damaged = SIZE_MAX;
    std::size_t entries_read = 0;

    void open_entry(std::size_t entry) override {
        open_ = entry;
        at_ = 0;
        ++entries_read;
    }
    std::size_t read_entry(std::span<std::uint8_t> buffer) override {
        if (open_ == damaged)
            entry_damaged(open_);
        const std::string& content = entries[open_];
        std::size_t part = std::min(buffer.size(), content.size() - at_);
        std::copy_n(content.data() + at_, part, buffer.data());
        at_ += part;
        return part;
    }
    void close_entry() override {}
    void entry_damaged(std::size_t entry) override {
        throw ArchiverError("entry " + std::to_string(entry) + " is damaged");
    }
    void read_file(std::size_t file, std::uint64_t offset,
                   std::span<std::uint8_t> buffer) override {
        const std::string& content = files[file];
        ASSERT_LE(offset + buffer.size(), content.size()) << "read past the file's end";
        std::copy_n(content.data() + offset, buffer.size(), buffer.data());
    }

  private:
    std::size_t open_ = 0;
    std::size_t at_ = 0;
};

std::vector<EntryInfo> infos(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<EntryInfo> result;
    for (const auto& [name, content] : entries) {
        EntryInfo info;
        info.name = name;
        info.size = content.size();
        result.push_back(info);
    }
    return result;
}

std::string lines(const std::string& tag, int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "+ 25 Mar 02:1" + std::to_string(i % 10) + ":07 " + tag + " call " +
                std::to_string(i) + "\r\n";
    return text;
}

} // namespace

TEST(NightPlan, EachFileIsAddedSkippedReplacedOrExtended) {
    const std::string first = lines("first run", 40);
    const std::string second = lines("second run", 30);
    const std::string third = lines("third run", 5);
    struct Case {
        const char* what;
        std::string entry_name;
        std::string entry; // the entry's content
        std::string file_name;
        std::string file;
        std::vector<PackedFile> noted; // device 1, inode 7 is the file
        Action action;
        std::uint64_t from;
    } cases[] = {
        {"no entry of its name", "24_03_95.LO1", first, "25_03_95.LO1", second, {}, Action::add, 0},
        {"names match ignoring case",
         "25_03_95.lo1",
         first,
         "25_03_95.LO1",
         second,
         {},
         Action::extend,
         0},
        {"a later run's log", "25_03_95.LO1", first, "25_03_95.LO1", second, {}, Action::extend, 0},
        {"stored whole already",
         "25_03_95.LO1",
         first + second,
         "25_03_95.LO1",
         second,
         {},
         Action::skip,
         0},
        {"the same content", "25_03_95.LO1", first, "25_03_95.LO1", first, {}, Action::skip, 0},
        {"an empty file", "25_03_95.LO1", first, "25_03_95.LO1", "", {}, Action::skip, 0},
        {"an empty entry and a file",
         "25_03_95.LO1",
         "",
         "25_03_95.LO1",
         first,
         {},
         Action::replace,
         0},
        {"the file grew since it was stored",
         "25_03_95.LO1",
         first,
         "25_03_95.LO1",
         first + second,
         {},
         Action::replace,
         0},
        {"grown, and stored behind an earlier run's",
         "25_03_95.LO1",
         first + second,
         "25_03_95.LO1",
         second + third,
         {{1, 7, second.size()}},
         Action::extend,
         second.size()},
        {"a note of another file counts for nothing",
         "25_03_95.LO1",
         first + second,
         "25_03_95.LO1",
         second + third,
         {{1, 8, second.size()}},
         Action::extend,
         0},
        {"a note the entry does not end with counts for nothing",
         "25_03_95.LO1",
         first,
         "25_03_95.LO1",
         second + third,
         {{1, 7, second.size()}},
         Action::extend,
         0},
        {"of two notes the longest that holds",
         "25_03_95.LO1",
         first + second + third,
         "25_03_95.LO1",
         second + third + first,
         {{1, 7, second.size()}, {1, 7, (second + third).size()}, {1, 7, 3}},
         Action::extend,
         (second + third).size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemorySources sources;
        sources.entries = {lines("yesterday", 7), c.entry};
        sources.files = {c.file};
        std::vector<EntryInfo> entries =
            infos({{"24_03_95.LO2", sources.entries[0]}, {c.entry_name, c.entry}});
        std::vector<NightFile> files = {NightFile{c.file_name, 1, 7, c.file.size()}};
        std::vector<Planned> plan = plan_night(entries, files, c.noted, sources, "logs.zip");
        ASSERT_EQ(plan.size(), 1u);
        EXPECT_EQ(plan[0].action, c.action);
        if (c.action != Action::add) {
            EXPECT_EQ(plan[0].entry, 1u);
        }
        EXPECT_EQ(plan[0].from, c.from);
    }
}

TEST(NightPlan, EveryFileGetsItsOwnPlanInOrder) {
    MemorySources sources;
    sources.entries = {lines("a", 3), lines("b", 3)};
    sources.files = {lines("new", 2), lines("b", 3) + lines("more", 2), lines("a", 3)};
    std::vector<EntryInfo> entries =
        infos({{"A.LO1", sources.entries[0]}, {"B.LO1", sources.entries[1]}});
    std::vector<NightFile> files = {{"C.LO1", 1, 1, sources.files[0].size()},
                                    {"B.LO1", 1, 2, sources.files[1].size()},
                                    {"A.LO1", 1, 3, sources.files[2].size()}};
    std::vector<Planned> plan = plan_night(entries, files, {}, sources, "logs.zip");
    ASSERT_EQ(plan.size(), 3u);
    EXPECT_EQ(plan[0].action, Action::add);
    EXPECT_EQ(plan[1].action, Action::replace);
    EXPECT_EQ(plan[1].entry, 1u);
    EXPECT_EQ(plan[2].action, Action::skip);
    EXPECT_EQ(plan[2].entry, 0u);
    // Without an archive nothing is read: every file is new.
    MemorySources none;
    none.files = sources.files;
    plan = plan_night({}, files, {}, none, "logs.zip");
    EXPECT_EQ(none.entries_read, 0u);
    for (const Planned& planned : plan)
        EXPECT_EQ(planned.action, Action::add);
}

TEST(NightPlan, AnArchiveItCannotTrustStopsThePlan) {
    struct Case {
        const char* what;
        std::vector<std::string> entry_names;
        std::size_t damaged;
        std::string message;
    } cases[] = {
        {"a name held twice, ignoring case",
         {"25_03_95.LO1", "25_03_95.lo1"},
         SIZE_MAX,
         "logs.zip holds 25_03_95.LO1 more than once"},
        {"the entry to compare is damaged",
         {"24_03_95.LO1", "25_03_95.LO1"},
         1,
         "entry 1 is damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemorySources sources;
        sources.damaged = c.damaged;
        std::vector<std::pair<std::string, std::string>> held;
        for (const std::string& name : c.entry_names) {
            held.emplace_back(name, lines(name, 3));
            sources.entries.push_back(lines(name, 3));
        }
        sources.files = {lines("tonight", 3)};
        std::vector<NightFile> files = {{"25_03_95.LO1", 1, 1, sources.files[0].size()}};
        try {
            plan_night(infos(held), files, {}, sources, "logs.zip");
            ADD_FAILURE() << "planned";
        } catch (const ArchiverError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}
