// The night's plan: what becomes of each file beside the entries the archive
// holds, decided from the entries' records of the files that went into them,
// never from what the entries hold.
#include "archiver_error.h"
#include "file_record.h"
#include "night_plan.h"

#include <gtest/gtest.h>

using namespace vek;

namespace {

// The file of the night: inode 7 of device 1, born at 1000, 5000 bytes.
FileIdentity tonight(std::int64_t size = 5000, std::int64_t modified = 3000,
                     std::int64_t born = 1000) {
    // These defaults are the baseline that the cases vary: 5000 bytes, modified at 3000, born at
    // 1000. A case passes 0 for `born` where the birth time is not known.
    FileIdentity file;
    file.device = 1;
    file.inode = 7;
    file.size = size;
    file.modified_ns = modified;
    // The change time follows the modified time, so a case that moves `modified` moves both.
    file.changed_ns = modified;
    file.born_ns = born;
    return file;
}

// An entry of `name`, with the record of the file that last went into it.
EntryInfo entry(const std::string& name, std::optional<FileRecord> record = std::nullopt) {
    EntryInfo info;
    info.name = name;
    info.size = 9000;
    // Another tool's block in front: the record is found among others.
    std::vector<std::uint8_t> extra = {0x55, 0x54, 0x05, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
    if (record) {
        std::vector<std::uint8_t> block = file_record_block(*record);
        extra.insert(extra.end(), block.begin(), block.end());
    }
    info.central_extra = extra;
    return info;
}

// The same file where the file system gives no birth, only a generation.
FileIdentity generation_only(std::int64_t size, std::int64_t modified, std::uint64_t generation) {
    FileIdentity file = tonight(size, modified, 0);
    file.generation = generation;
    return file;
}

// `taken` is how many of the file's bytes went into the entry, and it is given apart from the
// file's size because the two can differ. The default CRC is the one the plans are checked against
// as `from_crc`.
FileRecord record_of(const FileIdentity& file, std::uint64_t taken, std::uint32_t crc = 0xabcd) {
    return FileRecord::of(file, taken, crc);
}

} // namespace

TEST(NightPlan, AFileIsSkippedOrCutOnlyWhereTheEntrysRecordNamesIt) {
    const FileIdentity stored_as = tonight(5000, 3000);
    FileIdentity no_birth = tonight(5000, 3000, 0);
    struct Case {
        const char* what;
        std::string entry_name;
        std::optional<FileRecord> record;
        FileIdentity file;
        Action action;
        std::uint64_t from;
    } cases[] = {
        {"no entry of its name", "24_03_95.LO1", std::nullopt, tonight(), Action::add, 0},
        {"an entry without a record: appended whole, whatever it holds",
         "25_03_95.LO1",
         std::nullopt,
         tonight(),
         Action::extend,
         0},
        {"names match ignoring case",
         "25_03_95.lo1",
         record_of(stored_as, 5000),
         tonight(),
         Action::skip,
         5000},
        {"this very file, as it was stored: its bytes to be proved by their CRC",
         "25_03_95.LO1",
         record_of(stored_as, 5000),
         tonight(),
         Action::skip,
         5000},
        {"this very file, grown since: only its new end",
         "25_03_95.LO1",
         record_of(stored_as, 5000),
         tonight(7000, 4000),
         Action::extend,
         5000},
        {"the same size but written since: appended whole",
         "25_03_95.LO1",
         record_of(stored_as, 5000),
         tonight(5000, 4000),
         Action::extend,
         0},
        {"shorter than what was stored of it: appended whole",
         "25_03_95.LO1",
         record_of(stored_as, 5000),
         tonight(4000, 4000),
         Action::extend,
         0},
        {"another file that took its inode, born later",
         "25_03_95.LO1",
         record_of(stored_as, 5000),
         tonight(7000, 4000, 2000),
         Action::extend,
         0},
        {"another file of the same size and time, born later",
         "25_03_95.LO1",
         record_of(stored_as, 5000),
         tonight(5000, 3000, 2000),
         Action::extend,
         0},
        {"another inode",
         "25_03_95.LO1",
         record_of(tonight(5000, 3000, 1000), 5000),
         [] {
             FileIdentity other = tonight();
             other.inode = 8;
             return other;
         }(),
         Action::extend,
         0},
        {"an empty file adds nothing",
         "25_03_95.LO1",
         std::nullopt,
         tonight(0, 4000),
         Action::skip,
         0},
        // Where no birth is known, the inode's generation tells the file
        // from one that took the inode; where neither is, nothing does,
        // and the file is stored whole.
        {"no birth, the same generation, unchanged",
         "25_03_95.LO1",
         record_of(generation_only(5000, 3000, 41), 5000),
         generation_only(5000, 3000, 41),
         Action::skip,
         5000},
        {"no birth, the same generation, grown",
         "25_03_95.LO1",
         record_of(generation_only(5000, 3000, 41), 5000),
         generation_only(7000, 4000, 41),
         Action::extend,
         5000},
        {"no birth, another generation: another file in its inode",
         "25_03_95.LO1",
         record_of(generation_only(5000, 3000, 41), 5000),
         generation_only(5000, 3000, 42),
         Action::extend,
         0},
        {"neither birth nor generation, unchanged: stored whole",
         "25_03_95.LO1",
         record_of(no_birth, 5000),
         no_birth,
         Action::extend,
         0},
        {"neither birth nor generation, grown: stored whole",
         "25_03_95.LO1",
         record_of(no_birth, 5000),
         tonight(7000, 4000, 0),
         Action::extend,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<EntryInfo> entries = {entry("24_03_95.LO2", record_of(tonight(), 5000)),
                                          entry(c.entry_name, c.record)};
        std::vector<NightFile> files = {NightFile{"25_03_95.LO1", c.file}};
        std::vector<Planned> plan = plan_night(entries, files);
        ASSERT_EQ(plan.size(), 1u);
        EXPECT_EQ(plan[0].action, c.action);
        if (c.action != Action::add) {
            EXPECT_EQ(plan[0].entry, 1u);
        }
        EXPECT_EQ(plan[0].from, c.from);
        if (c.from > 0) {
            EXPECT_EQ(plan[0].from_crc, 0xabcdu);
        }
    }
}

TEST(NightPlan, EveryFileGetsItsOwnPlanInOrder) {
    FileIdentity a = tonight(), b = tonight(), c = tonight();
    a.inode = 1;
    b.inode = 2;
    c.inode = 3;
    std::vector<EntryInfo> entries = {entry("A.LO1", record_of(a, 5000)),
                                      entry("B.LO1", record_of(b, 4000))};
    std::vector<NightFile> files = {{"C.LO1", c}, {"B.LO1", b}, {"A.LO1", a}};
    std::vector<Planned> plan = plan_night(entries, files);
    ASSERT_EQ(plan.size(), 3u);
    EXPECT_EQ(plan[0].action, Action::add);
    EXPECT_EQ(plan[1].action, Action::extend);
    EXPECT_EQ(plan[1].entry, 1u);
    EXPECT_EQ(plan[1].from, 4000u);
    EXPECT_EQ(plan[2].action, Action::skip);
    EXPECT_EQ(plan[2].entry, 0u);
    for (const Planned& planned : plan_night({}, files))
        EXPECT_EQ(planned.action, Action::add);
}

// A name the archive holds twice, in any case, leaves only its file out.
TEST(NightPlan, ANameHeldTwiceLeavesItsFileAlone) {
    std::vector<EntryInfo> entries = {entry("25_03_95.LO1"), entry("24_03_95.LO1"),
                                      entry("25_03_95.lo1")};
    std::vector<NightFile> files = {
        {"25_03_95.LO1", tonight()}, {"24_03_95.LO1", tonight()}, {"26_03_95.LO1", tonight()}};
    std::vector<Planned> plan = plan_night(entries, files);
    ASSERT_EQ(plan.size(), 3u);
    EXPECT_EQ(plan[0].action, Action::twice);
    EXPECT_EQ(plan[1].action, Action::extend);
    EXPECT_EQ(plan[1].entry, 1u);
    EXPECT_EQ(plan[2].action, Action::add);
}

// The record survives its round trip through the extra field, among other
// blocks, and a block of another version or length is no record.
TEST(FileRecord, IsReadBackFromTheExtraFieldAndNothingElseIs) {
    FileRecord record = FileRecord::of(generation_only(5000, 3000, 0x1122334455667788), 4096,
                                       0x12345678);
    record.born_ns = 1000;
    std::vector<std::uint8_t> block = file_record_block(record);
    EXPECT_EQ(block.size(), 4u + 53u);
    EXPECT_EQ(file_record_in(entry("X", record).central_extra), record);
    EXPECT_EQ(file_record_in(entry("X").central_extra), std::nullopt);
    std::vector<std::uint8_t> other_version = block;
    other_version[4] = 3;
    EXPECT_EQ(file_record_in(other_version), std::nullopt);
    // A record of the first version, which kept no generation.
    std::vector<std::uint8_t> first(block.begin(), block.end() - 8);
    first[2] = 45;
    first[4] = 1;
    FileRecord without_generation = record;
    without_generation.generation = 0;
    EXPECT_EQ(file_record_in(first), without_generation);
    first[4] = 2;
    EXPECT_EQ(file_record_in(first), std::nullopt);
    std::vector<std::uint8_t> cut(block.begin(), block.end() - 1);
    EXPECT_EQ(file_record_in(cut), std::nullopt);
}
