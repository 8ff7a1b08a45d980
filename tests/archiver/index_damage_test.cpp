// A damaged index is refused before anything changes: every kind of damage
// an unlucky disk or a careless tool leaves in logs.zip, tried on a night
// that only adds and on one that extends an entry.
#include "archiver_error.h"
#include "file_system.h"
#include "index_check.h"
#include "test_support.h"
#include "zip_check.h"

#include <functional>
#include <gtest/gtest.h>
#include <span>
#include <sys/stat.h>

using namespace vek::test;

namespace {

// An archive's bytes with the places of its records, to damage them.
struct Zip {
    // The whole file as raw bytes. The methods below look places up anew from these bytes on each
    // call, so a damage sees what an earlier one wrote.
    std::string bytes;

    // Reads a little-endian number by starting at its highest byte and shifting each lower one in:
    // the bytes 34 12 give 0x12 first, then 0x1234. The cast keeps a byte above 0x7f from being
    // sign-extended over the bits already gathered, and at() throws where a field would lie past
    // the end.
    std::uint64_t get(std::size_t at, int width) const {
        std::uint64_t value = 0;
        for (int i = width - 1; i >= 0; --i)
            value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
        return value;
    }
    // Overwrites in place and never lengthens the file, so no other record moves. Bits of the
    // value beyond the width are dropped.
    void set(std::size_t at, int width, std::uint64_t value) {
        for (int i = 0; i < width; ++i)
            bytes.at(at + i) = static_cast<char>(value >> (8 * i));
    }
    // The search runs from the back because deflated data further in front may hold the same four
    // bytes by chance. The signatures of the zip64 records differ from this one, so the end record
    // is still found after add_zip64_end.
    std::size_t end() const { return bytes.rfind(std::string("PK\x05\x06", 4)); }
    // Trusts the offset field of the end record: once a damage has changed that field, record()
    // and local() follow the wrong offset too.
    std::size_t index() const { return get(end() + 16, 4); }
    // The index record of entry `n`.
    std::size_t record(int n) const {
        // Index records vary in length, so entry n is reached by stepping over the n before it.
        // Each takes 46 fixed bytes plus its name, extra field and comment: with a 12-byte name
        // and neither of the others, 58 bytes. The count of entries is not checked here, so n must
        // be one the index holds.
        std::size_t at = index();
        for (int i = 0; i < n; ++i)
            at += 46 + get(at + 28, 2) + get(at + 30, 2) + get(at + 32, 2);
        return at;
    }
    // Follows the offset in the index record, so after a damage to that field it gives the damaged
    // place, not the true header.
    std::size_t local(int n) const { return get(record(n) + 42, 4); }
    // Sets the same field of an entry's index record and local header.
    void set_both(int n, std::size_t record_at, std::size_t local_at, int width,
                  std::uint64_t value) {
        // Looked up before the first write, so that a change to the record cannot lead the second
        // write astray. Changing both places alike keeps them in agreement, and another check has
        // to find the fault: 20 bytes more in entry 0's deflated size make it overlap entry 1
        // instead of differing from its own local header.
        std::size_t header = local(n);
        set(record(n) + record_at, width, value);
        set(header + local_at, width, value);
    }
    // Gives entry `n` a name of the same length, in both places.
    void rename(int n, const std::string& name) {
        // Both places are taken from the unchanged bytes. A name of equal length leaves the length
        // fields and all offsets valid, so the name itself is the one thing wrong.
        std::size_t header = local(n);
        std::size_t at = record(n);
        // On a mismatch this leaves rename alone, not the test: the archive stays as it was, and
        // the failure is recorded.
        ASSERT_EQ(get(at + 28, 2), name.size());
        // The name follows the 46 fixed bytes of an index record, and the 30 of a local header.
        bytes.replace(at + 46, name.size(), name);
        bytes.replace(header + 30, name.size(), name);
    }
    // Puts zip64 end records in front of the end record, as an archive of
    // many entries carries them.
    void add_zip64_end(std::uint64_t count) {
        // Serves twice: the new records are inserted here, and the locator must name this same
        // offset as the start of the zip64 end record.
        std::size_t at = end();
        // 56 bytes of zip64 end record and 20 of locator. What is not set below stays zero, among
        // it the disk numbers, which a one-disk archive has as zero.
        std::string records(76, '\0');
        // Wrapped in a Zip of its own just to write the fields with set(), at offsets counted from
        // the start of the new records.
        Zip added{records};
        added.set(0, 4, 0x06064b50);
        // The record's size leaves out its signature and this size field itself: 56 - 12 = 44.
        added.set(4, 8, 44);
        added.set(12, 2, 45);
        added.set(14, 2, 45);
        // The count on this disk and the count in all. The caller picks them, so that they can
        // contradict the end record or the index.
        added.set(24, 8, count);
        added.set(32, 8, count);
        // Size and offset of the index are copied from the end record, so those two agree whatever
        // count is given.
        added.set(40, 8, get(at + 12, 4));
        added.set(48, 8, get(at + 16, 4));
        added.set(56, 4, 0x07064b50);
        // From here on the offsets lie in the locator, which starts at 56: this is its field at 8,
        // the place of the zip64 end record.
        added.set(64, 8, at);
        added.set(72, 4, 1);
        // The index lies in front of this point, so its offset stays right. The end record moves
        // back by 76 bytes, and end() finds it there afterwards.
        bytes.insert(at, added.bytes);
    }
};

// One kind of damage and what pkzip must say of it. The message is given without the program's
// name in front and the line end behind, which the test adds.
struct Damage {
    const char* what;
    std::function<void(Zip&)> damage;
    std::string message;        // empty: the archive is sound and the night runs
    // Matters only together with a message: false means that the adding night must succeed
    // although the archive is damaged, while the extending one must still refuse.
    bool adding_refused = true; // a night that only adds sees it too
};

} // namespace

// Each damage meets a fresh archive twice, once for each kind of night. A first pkzip run builds
// the archive and takes the logs away, the bytes are damaged, and a second run must either work or
// leave the folder exactly as it was.
TEST(DamagedIndex, IsRefusedBeforeAnythingChanges) {
    // Entries 0, 1 and 2: 24_03_95.LO1, 24_03_95.LO2, 25_03_95.LO1.
    const std::vector<Damage> damages = {
        {"sound", [](Zip&) {}, ""},
        {"sound, with zip64 end records", [](Zip& z) { z.add_zip64_end(3); }, ""},
        {"the end record counts one entry too few",
         [](Zip& z) {
             // The end record holds the count twice, for this disk and in all. Both are changed,
             // so that they agree with each other and differ from the three records in the index.
             z.set(z.end() + 8, 2, 2);
             z.set(z.end() + 10, 2, 2);
         },
         "the index of logs.zip is damaged: it holds more than the 2 entries its end record "
         "counts"},
        {"the end record counts one entry too many",
         [](Zip& z) {
             z.set(z.end() + 8, 2, 4);
             z.set(z.end() + 10, 2, 4);
         },
         "the index of logs.zip is damaged: it holds fewer than the 4 entries its end record "
         "counts"},
        {"the zip64 end record counts one entry too few",
         [](Zip& z) {
             // The 0xffff in both counts of the end record is the zip format's sign to take the
             // count from the zip64 record, so the 2 in the message comes from there. Without it
             // the two records would disagree, which is a case of its own below.
             z.add_zip64_end(2);
             z.set(z.end() + 8, 2, 0xffff);
             z.set(z.end() + 10, 2, 0xffff);
         },
         "the index of logs.zip is damaged: it holds more than the 2 entries its end record "
         "counts"},
        {"the end records disagree", [](Zip& z) { z.add_zip64_end(4); },
         "the index of logs.zip is damaged: its end records disagree"},
        {"the zip64 locator points elsewhere",
         [](Zip& z) {
             z.add_zip64_end(3);
             // The locator takes the 20 bytes in front of the end record, so its offset field, 8
             // bytes in, starts 12 bytes before the end record. It now points at byte 4 of the
             // file, inside the first local header.
             z.set(z.end() - 12, 8, 4);
         },
         "the index of logs.zip is damaged: its zip64 end record is missing"},
        {"the index's offset is one too far", [](Zip& z) { z.set(z.end() + 16, 4, z.index() + 1); },
         "the index of logs.zip is damaged: its offset and size do not end it where its end "
         "record begins"},
        {"the index's size is one too small",
         [](Zip& z) { z.set(z.end() + 12, 4, z.get(z.end() + 12, 4) - 1); },
         "the index of logs.zip is damaged: its offset and size do not end it where its end "
         "record begins"},
        {"the index lies on another disk", [](Zip& z) { z.set(z.end() + 6, 2, 1); },
         "the index of logs.zip is damaged: it spans several disks"},
        {"an entry's offset lies past the file's end",
         [](Zip& z) { z.set(z.record(1) + 42, 4, z.bytes.size() + 100); },
         "the index of logs.zip is damaged: entry 24_03_95.LO2 lies past the start of the index"},
        {"an entry's offset lies in the index",
         [](Zip& z) { z.set(z.record(2) + 42, 4, z.index() + 4); },
         "the index of logs.zip is damaged: entry 25_03_95.LO1 lies past the start of the index"},
        {"an entry's offset misses its local header",
         [](Zip& z) { z.set(z.record(1) + 42, 4, z.local(1) + 1); },
         "the index of logs.zip is damaged: entry 24_03_95.LO2 has no local header"},
        {"two entries overlap",
         [](Zip& z) { z.set_both(0, 20, 18, 4, z.get(z.record(0) + 20, 4) + 20); },
         "the index of logs.zip is damaged: entry 24_03_95.LO2 overlaps entry 24_03_95.LO1"},
        {"the last entry runs into the index",
         [](Zip& z) { z.set_both(2, 20, 18, 4, z.get(z.record(2) + 20, 4) + 20); },
         "the index of logs.zip is damaged: entry 25_03_95.LO1 runs into the index"},
        {"an index record names another file than its local header",
         [](Zip& z) { z.bytes.at(z.record(1) + 46 + 11) = '3'; },
         "the index of logs.zip is damaged: entry 24_03_95.LO3 has another name in its local "
         "header"},
        {"the local header has another method", [](Zip& z) { z.set(z.local(1) + 8, 2, 0); },
         "the index of logs.zip is damaged: entry 24_03_95.LO2 has another method in its local "
         "header"},
        {"the local header has another CRC",
         [](Zip& z) { z.set(z.local(0) + 14, 4, z.get(z.local(0) + 14, 4) ^ 1); },
         "the index of logs.zip is damaged: entry 24_03_95.LO1 has another CRC in its local "
         "header"},
        {"the local header has another size",
         [](Zip& z) { z.set(z.local(2) + 22, 4, z.get(z.local(2) + 22, 4) + 1); },
         "the index of logs.zip is damaged: entry 25_03_95.LO1 has other sizes in its local "
         "header"},
        {"an index record calls for zip64 sizes it lacks",
         [](Zip& z) { z.set(z.record(1) + 24, 4, 0xffffffff); },
         "the index of logs.zip is damaged: entry 24_03_95.LO2 lacks the zip64 sizes its index "
         "record calls for"},
        // A path is kept; one that an extraction puts outside is not.
        {"a name that climbs out", [](Zip& z) { z.rename(0, "../03_95.LO1"); },
         "logs.zip holds ../03_95.LO1, a name that would land outside the folder it is "
         "extracted to; it is left as it is"},
        {"a name that climbs out through a backslash",
         [](Zip& z) { z.rename(0, "ab\\..\\95.LO1"); },
         "logs.zip holds ab\\..\\95.LO1, a name that would land outside the folder it is "
         "extracted to; it is left as it is"},
        {"a name from the root", [](Zip& z) { z.rename(0, "/4_03_95.LO1"); },
         "logs.zip holds /4_03_95.LO1, a name that would land outside the folder it is "
         "extracted to; it is left as it is"},
        {"a name on a drive", [](Zip& z) { z.rename(0, "C:_03_95.LO1"); },
         "logs.zip holds C:_03_95.LO1, a name that would land outside the folder it is "
         "extracted to; it is left as it is"},
        {"a name with a NUL", [](Zip& z) { z.rename(1, std::string("24_03_95\0LO2", 12)); },
         "the index of logs.zip is damaged: entry 24_03_95?LO2 holds a NUL in its name"},
        {"the end record's comment length runs past the file",
         [](Zip& z) { z.set(z.end() + 20, 2, 5); }, "logs.zip is not a zip archive"},
        // The data is read only by a night that rewrites the archive.
        {"an entry's data no longer matches its CRC",
         [](Zip& z) { z.set_both(0, 16, 14, 4, z.get(z.record(0) + 16, 4) ^ 1); },
         "entry 24_03_95.LO1 of logs.zip is damaged", false},
    };

    for (const Damage& d : damages) {
        for (bool extending : {false, true}) {
            SCOPED_TRACE(std::string(d.what) + (extending ? ", extending" : ", adding"));
            ScratchDir dir;
            const std::string archive = dir / "logs.zip";
            write_file(dir / "24_03_95.LO1", log_lines("yesterday 1", 30));
            write_file(dir / "24_03_95.LO2", log_lines("yesterday 2", 30));
            write_file(dir / "25_03_95.LO1", log_lines("first run", 30));
            RunOptions options{.cwd = dir.path()};
            // Stops the test if the archive was not made, since the damages rely on its three
            // entries. This run also removes the three logs, so the second one finds just the
            // night's own.
            ASSERT_EQ(run(pkzip_program(), {"-ex", "-m", "logs.zip", "*.LO?"}, options).exit_status,
                      0);
            Zip zip{read_file(archive)};
            d.damage(zip);
            write_file(archive, zip.bytes);
            // Extending an entry with another behind it rewrites the archive.
            const std::string night = extending ? "24_03_95.LO2" : "26_03_95.LO1";
            const std::string log = log_lines("second run", 30);
            write_file(dir / night, log);
            // Matches no pattern given to pkzip, so it must still be there, unchanged, after a
            // refusal.
            write_file(dir / "outside", "canary");

            RunResult result = run(pkzip_program(), {"-ex", "-m", "logs.zip", "*.LO?"}, options);
            // The night must succeed if the archive is sound, or if it only adds and the damage is
            // of a kind that adding does not look for.
            if (d.message.empty() || (!extending && !d.adding_refused)) {
                EXPECT_EQ(result.exit_status, 0) << result.err;
                EXPECT_EQ(result.err, "");
                EXPECT_EQ(unzip_content(archive, night),
                          (extending ? log_lines("yesterday 2", 30) : "") + log);
                // Left out for an archive with a damaged entry that adding let through: that entry
                // still fails a test of the whole archive. An extended entry leaves the count at
                // three, a new one makes it four.
                if (d.message.empty()) {
                    EXPECT_TRUE(unzip_tests_good(archive));
                    EXPECT_EQ(python_listing(archive).size(), extending ? 3u : 4u);
                }
                continue;
            }
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_EQ(result.err, "pkzip: " + d.message + "\n");
            // Compared inside EXPECT_TRUE so that a failure does not print the binary bytes of two
            // archives.
            EXPECT_TRUE(read_file(archive) == zip.bytes) << "the archive changed";
            // With -m a log is removed once stored. A refused night stored nothing, so its log
            // must remain.
            EXPECT_EQ(read_file(dir / night), log);
            EXPECT_EQ(read_file(dir / "outside"), "canary");
            // The full list also shows that no temporary file is left behind.
            EXPECT_EQ(list_dir(dir.path()),
                      (std::vector<std::string>{night, "logs.zip", "outside"}));
        }
    }
}

// An archive of many entries has its local headers read in parts, side by
// side: whichever parts are damaged, the fault told is the first in the
// index, as one reading front to back finds it.
TEST(DamagedIndex, ManyEntriesTellTheFirstFaultInTheIndex) {
    // Python formats the line first and then repeats it, so each entry holds its line twice. The
    // raw string passes the backslashes on for Python to read.
    static const char* script = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for i in range(3000):
        z.writestr('%05d.LO1' % i, 'line %d of a log\r\n' % i * 2)
)";
    // Flipping the lowest bit is certain to give another value. The header is still found, but
    // disagrees with its index record.
    auto other_crc = [](int n) {
        return [n](Zip& z) { z.set(z.local(n) + 14, 4, z.get(z.local(n) + 14, 4) ^ 1); };
    };
    // Moves the offset in the index record by one byte, so that no header signature stands where
    // it points.
    auto no_header = [](int n) {
        return [n](Zip& z) { z.set(z.record(n) + 42, 4, z.local(n) + 1); };
    };
    struct Case {
        const char* what;
        std::vector<std::function<void(Zip&)>> damages;
        std::string message;
    };
    // The damages are listed with the later entry first, so the order they are made in cannot
    // decide the outcome: of entries 2990 and 10 the message must name 10, and of the neighbours
    // 1201 and 1200 it must name 1200.
    const std::vector<Case> cases = {
        {"the last entry only",
         {other_crc(2999)},
         "entry 02999.LO1 has another CRC in its local header"},
        {"an early entry and a late one",
         {other_crc(2990), no_header(10)},
         "entry 00010.LO1 has no local header"},
        {"a middle entry and a late one",
         {no_header(2995), other_crc(1500)},
         "entry 01500.LO1 has another CRC in its local header"},
        {"two entries side by side",
         {other_crc(1201), no_header(1200)},
         "entry 01200.LO1 has no local header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const std::string archive = dir / "logs.zip";
        ASSERT_EQ(run("python3", {"-c", script, archive}).exit_status, 0);
        Zip zip{read_file(archive)};
        for (const auto& damage : c.damages)
            damage(zip);
        write_file(archive, zip.bytes);
        // A name the archive does not hold, so the night only adds, and the faults must be found
        // without any entry being rewritten.
        write_file(dir / "26_03_95.LO1", log_lines("tonight", 5));

        RunOptions options{.cwd = dir.path()};
        RunResult result = run(pkzip_program(), {"-ex", "-m", "logs.zip", "*.LO?"}, options);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, "pkzip: the index of logs.zip is damaged: " + c.message + "\n");
        EXPECT_TRUE(read_file(archive) == zip.bytes) << "the archive changed";
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"26_03_95.LO1", "logs.zip"}));
    }
}

// Reading an archive back after a night added to it: the entries in front
// that the night did not write are taken as they were checked, but only
// where their records still describe them as they were. Every header the
// night wrote, and every record that moved or changed, is read again; a
// record that still places its entry but says anything else of it is told.
TEST(DamagedIndex, ReadBackAfterAddingReadsWhatTheNightWrote) {
    static const char* script = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for i in range(4):
        z.writestr('24_03_95.LO%d' % (i + 1), 'line %d of a log\r\n' % i * 20)
)";
    struct Case {
        const char* what;
        std::size_t unchanged; // entries in front taken as checked
        std::function<void(Zip&)> damage;
        std::string message; // empty: it reads back
        // The positions that the reading must report as changed: entries among the unchanged ones
        // whose records say something new but still fit their headers. With two entries unchanged,
        // an altered record 1 is listed and an altered record 3 is not.
        std::vector<std::size_t> changed = {};
    };
    const std::vector<Case> cases = {
        {"as checked", 2, [](Zip&) {}, ""},
        {"an unchanged entry's record with another date",
         2,
         [](Zip& z) { z.set(z.record(1) + 12, 2, z.get(z.record(1) + 12, 2) ^ 1); },
         "",
         {1}},
        {"an unchanged entry's record with other attributes",
         2,
         [](Zip& z) { z.set(z.record(0) + 36, 2, z.get(z.record(0) + 36, 2) ^ 4); },
         "",
         {0}},
        {"a date behind the unchanged ones", 2,
         [](Zip& z) { z.set(z.record(3) + 12, 2, z.get(z.record(3) + 12, 2) ^ 1); }, ""},
        {"a header behind the unchanged ones", 2,
         [](Zip& z) { z.set(z.local(3) + 14, 4, z.get(z.local(3) + 14, 4) ^ 1); },
         "entry 24_03_95.LO4 has another CRC in its local header"},
        {"an unchanged entry's record pointing elsewhere", 2,
         [](Zip& z) { z.set(z.record(1) + 42, 4, z.local(1) + 1); },
         "entry 24_03_95.LO2 has no local header"},
        {"an unchanged entry's record with another CRC", 2,
         [](Zip& z) { z.set(z.record(0) + 16, 4, z.get(z.record(0) + 16, 4) ^ 1); },
         "entry 24_03_95.LO1 has another CRC in its local header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const std::string archive = dir / "logs.zip";
        ASSERT_EQ(run("python3", {"-c", script, archive}).exit_status, 0);
        vek::Directory directory = vek::Directory::open(dir.path() + "/");
        // Taken from the sound archive, before the damage, as the state that the second reading
        // compares with. The inner block ends the life of the first File before the archive is
        // rewritten.
        std::vector<vek::EntryInfo> checked;
        {
            vek::File file = directory.open_for_reading("logs.zip");
            checked = vek::read_checked_index(file, file.length(), "logs.zip").entries;
        }
        ASSERT_EQ(checked.size(), 4u);
        Zip zip{read_file(archive)};
        c.damage(zip);
        write_file(archive, zip.bytes);

        vek::File file = directory.open_for_reading("logs.zip");
        if (c.message.empty()) {
            vek::CheckedIndex index =
                vek::read_checked_index(file, file.length(), "logs.zip", checked, c.unchanged);
            ASSERT_EQ(index.entries.size(), 4u);
            // None of the damages that read back touches an offset, a name or a size, so the data
            // must be found where it was.
            for (std::size_t i = 0; i < 4; ++i)
                EXPECT_EQ(index.entries[i].data_offset, checked[i].data_offset);
            EXPECT_EQ(index.changed, c.changed);
            continue;
        }
        try {
            vek::read_checked_index(file, file.length(), "logs.zip", checked, c.unchanged);
            // Reached only if nothing was thrown. An exception of another type passes the handler
            // below and fails the test as well.
            ADD_FAILURE() << "read back without a word";
        } catch (const vek::ArchiverError& error) {
            // The error comes straight from the call, not through pkzip's error output, so it has
            // neither the program's name in front nor a line end.
            EXPECT_EQ(std::string(error.what()), "the index of logs.zip is damaged: " + c.message);
        }
    }
}

// A name leads elsewhere only through a separator or as "." or ".." whole;
// dots inside a name, and bytes above 0x7f, are a name's own.
TEST(DamagedIndex, OnlyNamesThatLeadElsewhereAreRefused) {
    // The name with an umlaut is split into two literals because a hex escape takes in all hex
    // digits after it, and the b and e that follow are such digits. The name with a NUL needs its
    // length given, or it would end at the NUL.
    const std::pair<std::string, vek::EntryNameFault> cases[] = {
        {"24_03_95.LO1", vek::EntryNameFault::none},
        {"notes..old.txt", vek::EntryNameFault::none},
        {"x..LO1", vek::EntryNameFault::none},
        {"\xc3\x9c"
         "bersicht.txt",
         vek::EntryNameFault::none},
        {"...", vek::EntryNameFault::none},
        {".", vek::EntryNameFault::not_bare},
        {"..", vek::EntryNameFault::not_bare},
        {"../x", vek::EntryNameFault::not_bare},
        {"a\\b", vek::EntryNameFault::not_bare},
        {std::string("a\0b", 3), vek::EntryNameFault::nul},
    };
    for (const auto& [name, fault] : cases)
        EXPECT_EQ(vek::entry_name_fault(name), fault) << name;
}

// What another tool stored is kept, folders and paths among it, but for a
// name that an extraction would put outside the folder it extracts to.
TEST(DamagedIndex, OnlyHeldNamesThatLandOutsideAreRefused) {
    using vek::HeldNameFault;
    // A part that is ".." whole is refused wherever it stands, even in "a\..", which would lead
    // back to the folder itself; depth is not counted. Both slashes separate parts, and dots
    // within a longer part mean nothing. A colon makes a drive only after a letter, so "1:x"
    // passes and "C:x" does not.
    const std::pair<std::string, HeldNameFault> cases[] = {
        {"24_03_95.LO1", HeldNameFault::none},
        {"META-INF/", HeldNameFault::none},
        {"META-INF/MANIFEST.MF", HeldNameFault::none},
        {"dir\\sub\\file", HeldNameFault::none},
        {"a..b/..c/d..", HeldNameFault::none},
        {".", HeldNameFault::none},
        {"./x", HeldNameFault::none},
        {"1:x", HeldNameFault::none},
        {"..", HeldNameFault::outside},
        {"../x", HeldNameFault::outside},
        {"a/../../x", HeldNameFault::outside},
        {"a\\..", HeldNameFault::outside},
        {"/etc/x", HeldNameFault::outside},
        {"\\x", HeldNameFault::outside},
        {"C:x", HeldNameFault::outside},
        {"z:/x", HeldNameFault::outside},
        {std::string("a\0b", 3), HeldNameFault::nul},
    };
    for (const auto& [name, fault] : cases)
        EXPECT_EQ(vek::held_name_fault(name), fault) << name;
}

// A new entry's name is marked as UTF-8 only when it is UTF-8 and not
// ASCII alone; other bytes go as they stand.
TEST(DamagedIndex, OnlyNamesThatAreUtf8BeyondAsciiAreMarkedSo) {
    // The last rows have the right pattern of lead and follower bytes in part, and fail by their
    // value: ED A0 80 would be U+D800, and F4 90 80 80 would be U+110000, one past the highest
    // code point. In the Latin-1 name, E9 calls for two followers and meets a full stop.
    const std::pair<std::string, bool> cases[] = {
        {"24_03_95.LO1", false},
        {"caf\xc3\xa9.LO2", true},
        {"\xe2\x82\xac.LO1", true},
        {"\xf0\x9f\x93\x9e.LO1", true},
        {"caf\xe9.LO2", false},          // Latin-1
        {"\xc3", false},                 // cut short
        {"\xc0\xaf.LO1", false},         // overlong
        {"\xed\xa0\x80.LO1", false},     // a surrogate
        {"\xf4\x90\x80\x80.LO1", false}, // past U+10FFFF
        {"\x80.LO1", false},             // a follower without its lead
    };
    for (const auto& [name, utf8] : cases)
        EXPECT_EQ(vek::is_utf8_beyond_ascii(name), utf8) << name;
}
