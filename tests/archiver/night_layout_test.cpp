// Where a night's entries go, decided from a checked index, where its
// extended entries' deflate data end, and the plan alone: in place behind
// what stays, or in an archive written anew. A wrong choice writes over an
// entry that stays, or rewrites a large archive for a small night; content
// inflated from a saved tail deflated before it is saved reads nothing.
#include "night_layout.h"
#include "zip_format.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace vek;

namespace {

// An archive of entries laid one behind the other, each `size` bytes of data
// behind its local header, then the index and its end record.
struct Synthetic {
    std::vector<EntryInfo> entries;
    std::uint64_t index_offset = 0;
    std::uint64_t length = 0;
    // Each entry's deflate data end where a night can go on from them
    // unless told otherwise.
    OldEnds ends;

    OldArchive old() const { return OldArchive{entries, index_offset, length, ends}; }
};

Synthetic archive_of(const std::vector<std::uint64_t>& sizes, std::uint16_t flag = 0) {
    Synthetic archive;
    std::uint64_t at = 0;
    std::uint64_t index = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        EntryInfo entry;
        entry.name = "2" + std::to_string(i) + "_12_26.LO1";
        entry.flag = flag;
        entry.local_offset = at;
        entry.data_offset = at + zip::local_header_size + entry.name.size();
        entry.compressed_size = sizes[i];
        entry.central_extra.assign(i, 0); // records of different lengths
        at = entry.data_offset + sizes[i] + (flag & zip::flag_data_descriptor ? 16 : 0);
        index += zip::central_header_size + entry.name.size() + entry.central_extra.size();
        archive.entries.push_back(entry);
    }
    for (std::size_t i = 0; i < sizes.size(); ++i)
        archive.ends[i] = FinalBlock{};
    archive.index_offset = at;
    archive.length = at + index + 22;
    return archive;
}

Planned add() {
    return Planned{};
}

Planned extend(std::size_t entry) {
    Planned planned;
    planned.action = Action::extend;
    planned.entry = entry;
    return planned;
}

Planned skip(std::size_t entry) {
    Planned planned;
    planned.action = Action::skip;
    planned.entry = entry;
    return planned;
}

// The layout as one line: the way, where it begins, what stays, each entry
// written ("copy 2", "extend 3 by 0", "add 1"; "inflate 3 by 0" where the
// old content is inflated anew), and whether the saved tail is read.
std::string told(const NightLayout& layout) {
    std::ostringstream out;
    if (layout.way == WriteWay::anew)
        out << "anew:";
    else
        out << "in place from " << layout.start << " behind " << layout.kept << " ("
            << layout.kept_index << " index bytes):";
    for (const LaidItem& item : layout.items) {
        if (item.entry && item.file)
            out << (item.continued ? " extend " : " inflate ") << *item.entry << " by "
                << *item.file;
        else if (item.entry)
            out << " copy " << *item.entry;
        else
            out << " add " << *item.file;
    }
    if (layout.reads_saved_tail)
        out << "; reads the saved tail";
    return out.str();
}

} // namespace

TEST(NightLayout, EachNightGoesWhereItWritesLeastAndOverNothingThatStays) {
    // Three entries of 1000, 1000 and 100 bytes: 0-1042, 1042-2084,
    // 2084-2226; their records of 58, 59 and 60 bytes from 2226 on.
    const Synthetic three = archive_of({1000, 1000, 100});
    // A large first entry: its tail beyond is at most half.
    const Synthetic large_first = archive_of({5000, 100, 100});
    struct Case {
        const char* what;
        const Synthetic* archive;
        std::vector<Planned> planned;
        std::string layout;
        // The entries whose deflate data cannot be gone on from.
        std::vector<std::size_t> without_end = {};
    } cases[] = {
        {"no archive yet: every file into a new one", nullptr, {add(), add()}, "anew: add 0 add 1"},
        {"only new files: behind the last entry, over the old index",
         &three,
         {add(), skip(1), add()},
         "in place from 2226 behind 3 (177 index bytes): add 0 add 2"},
        {"nothing but skips: in place, nothing written",
         &three,
         {skip(0)},
         "in place from 2226 behind 3 (177 index bytes):"},
        {"the last entry extended: its place is the tail",
         &three,
         {add(), extend(2)},
         "in place from 2084 behind 2 (117 index bytes): extend 2 by 1 add 0"},
        {"the last two extended, the tail is small",
         &large_first,
         {extend(2), extend(1)},
         "in place from 5042 behind 1 (58 index bytes): extend 1 by 1 extend 2 by 0"},
        {"an entry in the tail copied: it lies behind the extended one",
         &large_first,
         {extend(1)},
         "in place from 5042 behind 1 (58 index bytes): extend 1 by 0 copy 2"},
        {"the first entry extended: more than half would be written, so anew",
         &three,
         {extend(0), add()},
         "anew: extend 0 by 0 copy 1 copy 2 add 1"},
        {"the middle entry of three: its tail is over half",
         &three,
         {extend(1)},
         "anew: copy 0 extend 1 by 0 copy 2"},
        {"the last entry, in place: inflated from the saved tail",
         &three,
         {add(), extend(2)},
         "in place from 2084 behind 2 (117 index bytes): inflate 2 by 1 add 0; reads the saved "
         "tail",
         {2}},
        {"one of two in the tail: the other goes on from its data",
         &large_first,
         {extend(2), extend(1)},
         "in place from 5042 behind 1 (58 index bytes): inflate 1 by 1 extend 2 by 0; reads the "
         "saved tail",
         {1}},
        {"a copy in the tail is no content to deflate, whatever its data",
         &large_first,
         {extend(1)},
         "in place from 5042 behind 1 (58 index bytes): extend 1 by 0 copy 2",
         {2}},
        {"anew: inflated from the old archive, which stays as it is",
         &three,
         {extend(0), add()},
         "anew: inflate 0 by 0 copy 1 copy 2 add 1",
         {0, 1}},
        {"only new files: nothing is inflated",
         &three,
         {add()},
         "in place from 2226 behind 3 (177 index bytes): add 0",
         {0, 1, 2}},
    };
    for (const Case& c : cases) {
        std::optional<Synthetic> archive;
        std::optional<OldArchive> old;
        if (c.archive) {
            archive = *c.archive;
            for (std::size_t entry : c.without_end)
                archive->ends.erase(entry);
            old.emplace(archive->old());
        }
        EXPECT_EQ(told(lay_out_night(old, c.planned)), c.layout) << c.what;
    }
}

TEST(NightLayout, ATailThatDoesNotLieBehindWhatStaysIsNeverWrittenOver) {
    // The index lists the last two entries in another order than the file
    // holds them: the second record's entry lies last, the third's before it.
    Synthetic reordered = archive_of({5000, 100, 100});
    std::swap(reordered.entries[1], reordered.entries[2]);
    EXPECT_EQ(told(lay_out_night(reordered.old(), {extend(1)})),
              "anew: copy 0 extend 1 by 0 copy 2")
        << "the third record's entry, in front of the extended one, would be written over";

    // An entry that stays ends in a descriptor just before the tail: the
    // tail begins behind it, never in it.
    const Synthetic described = archive_of({5000, 100}, zip::flag_data_descriptor);
    EXPECT_EQ(told(lay_out_night(described.old(), {extend(1)})),
              "in place from 5058 behind 1 (58 index bytes): extend 1 by 0");
    Synthetic short_of_descriptor = described;
    short_of_descriptor.entries[0].compressed_size += 8; // its descriptor would reach the tail
    EXPECT_EQ(told(lay_out_night(short_of_descriptor.old(), {extend(1)})),
              "anew: copy 0 extend 1 by 0");
}

TEST(NightLayout, AnExtendedEntryGoesOnFromItsOwnFinalBlock) {
    Synthetic archive = archive_of({5000, 100, 100});
    archive.ends[1] =
        FinalBlock{.start_bit = 700, .end_bit = 790, .content_size = 4000, .content_crc = 0x1234};
    const NightLayout layout = lay_out_night(archive.old(), {extend(1)});
    ASSERT_EQ(told(layout), "in place from 5042 behind 1 (58 index bytes): extend 1 by 0 copy 2");
    ASSERT_TRUE(layout.items[0].continued);
    EXPECT_EQ(layout.items[0].continued->start_bit, 700u);
    EXPECT_EQ(layout.items[0].continued->end_bit, 790u);
    EXPECT_EQ(layout.items[0].continued->content_size, 4000u);
    EXPECT_EQ(layout.items[0].continued->content_crc, 0x1234u);
}
