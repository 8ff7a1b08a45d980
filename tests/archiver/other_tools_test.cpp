// Archives that other tools wrote, with the zip64 fields, data descriptors
// and extra fields they carry on small entries: pkzip adds to them in place
// and extends their entries, and every reader still reads them whole.
#include "test_support.h"
#include "zip_check.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

using namespace vek::test;

namespace {

struct Maker {
    const char* what;
    // Writes `archive` holding 24_03_95.LO1 and 25_03_95.LO1 from the files
    // of those names in `dir`.
    std::vector<std::string> command;
};

const std::string python_zip64 = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for name in sys.argv[2:]:
        with open(name, 'rb') as f, z.open(name, 'w', force_zip64=True) as out:
            out.write(f.read())
)";

// Written to a stream that cannot seek: every entry has a data descriptor.
const std::string python_stream = R"(
import io, sys, zipfile
class Stream(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
with open(sys.argv[1], 'wb') as f:
    with zipfile.ZipFile(Stream(f), 'w', zipfile.ZIP_DEFLATED) as z:
        for name in sys.argv[2:]:
            with open(name, 'rb') as src:
                z.writestr(name, src.read())
)";

} // namespace

TEST(OtherToolsArchive, IsAddedToAndExtended) {
    const std::vector<Maker> makers = {
        {"Info-ZIP zip, zip64 forced", {"zip", "-q", "-fz", "-X", "logs.zip"}},
        {"Info-ZIP zip, streamed", {"sh", "-c", "zip -q - \"$@\" | cat >logs.zip", "sh"}},
        {"Python zipfile, zip64 forced", {"python3", "-c", python_zip64, "logs.zip"}},
        {"Python zipfile, data descriptors", {"python3", "-c", python_stream, "logs.zip"}},
        {"7z", {"7z", "a", "-tzip", "-bso0", "-bsp0", "logs.zip"}},
    };
    for (const Maker& maker : makers) {
        for (bool extending : {false, true}) {
            SCOPED_TRACE(std::string(maker.what) + (extending ? ", extending" : ", adding"));
            ScratchDir dir;
            const std::string archive = dir / "logs.zip";
            const std::map<std::string, std::string> old = {
                {"24_03_95.LO1", log_lines("yesterday", 40)},
                {"25_03_95.LO1", log_lines("first run", 40)}};
            for (const auto& [name, content] : old)
                write_file(dir / name, content);
            std::vector<std::string> command = maker.command;
            command.push_back("24_03_95.LO1");
            command.push_back("25_03_95.LO1");
            RunOptions options{.cwd = dir.path()};
            RunResult made = run(
                command[0], std::vector<std::string>(command.begin() + 1, command.end()), options);
            ASSERT_EQ(made.exit_status, 0) << made.err;
            ASSERT_TRUE(unzip_tests_good(archive));
            for (const auto& [name, content] : old)
                unlink((dir / name).c_str());

            std::map<std::string, std::string> expected = old;
            const std::string night = extending ? "25_03_95.LO1" : "26_03_95.LO1";
            write_file(dir / night, log_lines("second run", 40));
            expected[night] += log_lines("second run", 40);

            RunResult result = run(pkzip_program(), {"-ex", "-m", "logs.zip", "*.LO?"}, options);
            ASSERT_EQ(result.exit_status, 0) << result.err;
            EXPECT_EQ(result.out, (extending ? "Extending " : "Adding ") + night + "\n");
            EXPECT_TRUE(unzip_tests_good(archive));
            EXPECT_EQ(run("7z", {"t", "-bso0", "-bsp0", archive}).exit_status, 0);
            std::vector<ListedEntry> listing = python_listing(archive);
            ASSERT_EQ(listing.size(), expected.size());
            for (const ListedEntry& entry : listing) {
                EXPECT_EQ(unzip_content(archive, entry.name), expected.at(entry.name))
                    << entry.name;
                EXPECT_EQ(entry.size, expected.at(entry.name).size()) << entry.name;
            }
            EXPECT_EQ(left_in(dir.path()), std::vector<std::string>{"logs.zip"});
        }
    }
}

namespace {

// Every entry as Python reads it: name bytes, flag, method, CRC, comment and
// content, and the archive's comment; one line each, in hex.
const std::string python_details = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    z.setpassword(b'secret')
    print('archive', z.comment.hex())
    for i in z.infolist():
        raw = i.orig_filename.encode('cp437' if not i.flag_bits & 0x800 else 'utf-8')
        print(raw.hex(), i.flag_bits, i.compress_type, '%08x' % i.CRC, i.comment.hex(),
              z.read(i).hex())
)";

std::string hex(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        out += "0123456789abcdef"[c >> 4];
        out += "0123456789abcdef"[c & 15];
    }
    return out;
}

std::vector<std::string> details_of(const std::string& archive) {
    RunResult listed = run("python3", {"-c", python_details, archive});
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    std::vector<std::string> lines;
    std::istringstream in(listed.out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Python's zipfile, writing the entries named on the command line (each
// file's content under its name), then doing what `finish` says.
std::string python_maker(const std::string& finish) {
    return R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for name in sys.argv[2:]:
        with open(name, 'rb') as f: data = f.read()
        info = zipfile.ZipInfo(name, (1995, 3, 24, 2, 0, 0))
        # What is not a history file is of a method pkzip cannot read.
        info.compress_type = zipfile.ZIP_BZIP2 if '.LO' not in name else zipfile.ZIP_DEFLATED
        info.comment = b'its own\0comment'
        z.writestr(info, data)
    z.comment = b'the archive\0its comment'
)" + finish;
}

// A zip64 end record and its locator before the end record, marked as an
// encrypted index's: version 6.2 needed.
const std::string encrypted_index = R"(
import struct
data = open(sys.argv[1], 'rb').read()
end = data.rfind(b'PK\x05\x06')
count, size, offset = struct.unpack('<HII', data[end + 10:end + 20])
record = struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 62, 62, 0, 0, count, count, size, offset)
locator = struct.pack('<IIQI', 0x07064b50, 0, end, 1)
open(sys.argv[1], 'wb').write(data[:end] + record + locator + data[end:])
)";

} // namespace

// What other tools put in archives that a night must keep as it is: names
// of bytes above 0x7f, comments holding a NUL, bytes after the end record,
// two dots inside a name, the level's bits in an entry's flag, entries
// stored without compression; and an index that is encrypted, which is
// refused with its own words.
TEST(OtherToolsArchive, WhatTheyHoldIsKept) {
    struct Case {
        const char* what;
        std::vector<std::string> old_names;
        std::vector<std::string> make; // run in the folder, the names after it
        std::string night;             // the file the night packs
        std::string out;
    } cases[] = {
        {"a name of bytes above 0x7f",
         {"\xc3\x9c"
          "bersicht.txt",
          "24_03_95.LO1"},
         {"python3", "-c", python_maker(""), "logs.zip"},
         "25_03_95.LO1",
         "Adding 25_03_95.LO1\n"},
        {"a night's file under a name of bytes above 0x7f",
         {"24_03_95.LO1"},
         {"python3", "-c", python_maker(""), "logs.zip"},
         "\xc3\x9c_12_26.LO1",
         "Adding \xc3\x9c_12_26.LO1\n"},
        {"comments holding a NUL",
         {"24_03_95.LO1", "25_03_95.LO1"},
         {"python3", "-c", python_maker(""), "logs.zip"},
         "26_03_95.LO1",
         "Adding 26_03_95.LO1\n"},
        {"bytes after the end record",
         {"24_03_95.LO1"},
         {"python3", "-c", python_maker("open(sys.argv[1], 'ab').write(bytes(300))"), "logs.zip"},
         "25_03_95.LO1",
         "Adding 25_03_95.LO1\n"},
        {"two dots inside a name",
         {"notes..old.txt", "24_03_95.LO1"},
         {"python3", "-c", python_maker(""), "logs.zip"},
         "25_03_95.LO1",
         "Adding 25_03_95.LO1\n"},
        {"the level's bits, through a rewrite",
         {"24_03_95.LO1", "25_03_95.LO1"},
         {"zip", "-q", "-9", "-X", "logs.zip"},
         "24_03_95.LO1",
         "Extending 24_03_95.LO1\n"},
        {"an encrypted entry, through a rewrite",
         {"24_03_95.LO1", "secret.txt", "25_03_95.LO1"},
         {"sh", "-c",
          "zip -q -X logs.zip 24_03_95.LO1 && zip -q -P secret -X logs.zip secret.txt && "
          "zip -q -X logs.zip 25_03_95.LO1",
          "sh"},
         "24_03_95.LO1",
         "Extending 24_03_95.LO1\n"},
        {"an entry of a method pkzip cannot read, through a rewrite",
         {"24_03_95.LO1", "notes.txt", "25_03_95.LO1"},
         {"python3", "-c", python_maker(""), "logs.zip"},
         "24_03_95.LO1",
         "Extending 24_03_95.LO1\n"},
        {"an entry stored without compression, extended",
         {"24_03_95.LO1", "25_03_95.LO1"},
         {"zip", "-q", "-0", "-X", "logs.zip"},
         "25_03_95.LO1",
         "Extending 25_03_95.LO1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A Linux name of bytes other than ASCII reaches a Windows program
        // under another name, its code page's.
        if (on_windows() && std::any_of(c.night.begin(), c.night.end(), [](char b) {
                return static_cast<unsigned char>(b) > 0x7f;
            }))
            continue;
        ScratchDir dir;
        const std::string archive = dir / "logs.zip";
        for (const std::string& name : c.old_names)
            write_file(dir / name, log_lines(name == "25_03_95.LO1" ? "big" : name,
                                             name == "25_03_95.LO1" ? 400 : 20));
        std::vector<std::string> make = c.make;
        make.insert(make.end(), c.old_names.begin(), c.old_names.end());
        RunOptions options{.cwd = dir.path()};
        RunResult made =
            run(make[0], std::vector<std::string>(make.begin() + 1, make.end()), options);
        ASSERT_EQ(made.exit_status, 0) << made.err;
        std::map<std::string, std::string> expected;
        for (const std::string& name : c.old_names) {
            expected[name] = read_file(dir / name);
            unlink((dir / name).c_str());
        }
        const std::vector<std::string> before = details_of(archive);
        write_file(dir / c.night, log_lines("tonight", 20));
        expected[c.night] += log_lines("tonight", 20);

        RunResult result = run(pkzip_program(), {"-ex", "-m", "logs.zip", "*.LO?"}, options);
        ASSERT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out, c.out);
        // The encrypted entry's password is "secret"; the others ignore it.
        EXPECT_EQ(run("unzip", {"-P", "secret", "-tqq", archive}).exit_status, 0);
        EXPECT_EQ(run("7z", {"t", "-psecret", "-bso0", "-bsp0", archive}).exit_status, 0);
        // Every old entry reads as it did, flag, comment and all, but the
        // one the night extended; the archive's comment is kept whole.
        const std::vector<std::string> after = details_of(archive);
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(after[0], before[0]);
        std::size_t kept = 0;
        for (const std::string& line : before)
            kept += std::count(after.begin(), after.end(), line);
        const bool extended = c.out.rfind("Extending", 0) == 0;
        EXPECT_EQ(kept, before.size() - (extended ? 1 : 0));
        // Each file, by the bytes of its name, holds what it should.
        std::map<std::string, std::string> held, wanted;
        for (const std::string& line : std::vector(after.begin() + 1, after.end()))
            held[line.substr(0, line.find(' '))] = line.substr(line.rfind(' ') + 1);
        for (const auto& [name, content] : expected)
            wanted[hex(name)] = hex(content);
        EXPECT_EQ(held, wanted);
        EXPECT_EQ(left_in(dir.path()), std::vector<std::string>{"logs.zip"});
    }
}

// An index that is encrypted is not read: the night says what it is and
// leaves the archive and the files as they are.
TEST(OtherToolsArchive, AnEncryptedIndexIsRefusedByItsName) {
    ScratchDir dir;
    write_file(dir / "24_03_95.LO1", log_lines("yesterday", 20));
    RunOptions options{.cwd = dir.path()};
    ASSERT_EQ(
        run("python3", {"-c", python_maker(encrypted_index), "logs.zip", "24_03_95.LO1"}, options)
            .exit_status,
        0);
    const std::string before = read_file(dir / "logs.zip");
    write_file(dir / "25_03_95.LO1", log_lines("tonight", 20));
    RunResult result = run(pkzip_program(), {"-ex", "-m", "logs.zip", "25_03_95.LO1"}, options);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err,
              "pkzip: the index of logs.zip is encrypted, which this program cannot read\n");
    EXPECT_TRUE(read_file(dir / "logs.zip") == before);
    EXPECT_EQ(read_file(dir / "25_03_95.LO1"), log_lines("tonight", 20));
}

// Info-ZIP, writing to a pipe, ends each entry with a descriptor of 16
// bytes: a same-day night still writes only the archive's tail, in place.
TEST(OtherToolsArchive, ASameDayNightWritesOnlyTheTailBehindShortDescriptors) {
    ScratchDir dir;
    write_file(dir / "24_03_95.LO1", log_lines("yesterday", 400));
    write_file(dir / "25_03_95.LO1", log_lines("first run", 20));
    RunOptions options{.cwd = dir.path()};
    ASSERT_EQ(run("sh", {"-c", "zip -q - 24_03_95.LO1 25_03_95.LO1 | cat >logs.zip"}, options)
                  .exit_status,
              0);
    unlink((dir / "24_03_95.LO1").c_str());
    write_file(dir / "25_03_95.LO1", log_lines("second run", 20));
    struct stat before_stat {};
    ASSERT_EQ(stat((dir / "logs.zip").c_str(), &before_stat), 0);
    RunResult result = run(pkzip_program(), {"-ex", "-m", "logs.zip", "*.LO?"}, options);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "Extending 25_03_95.LO1\n");
    struct stat after_stat {};
    ASSERT_EQ(stat((dir / "logs.zip").c_str(), &after_stat), 0);
    // The same file, written in place: a rewrite would be a new one.
    EXPECT_EQ(after_stat.st_ino, before_stat.st_ino);
    EXPECT_EQ(unzip_content(dir / "logs.zip", "25_03_95.LO1"),
              log_lines("first run", 20) + log_lines("second run", 20));
    EXPECT_EQ(unzip_content(dir / "logs.zip", "24_03_95.LO1"), log_lines("yesterday", 400));
    EXPECT_TRUE(unzip_tests_good(dir / "logs.zip"));
}

// A file whose entry pkzip cannot read, encrypted or of another method, is
// not joined to it: it stays, with a line, and the rest of the night packs.
TEST(OtherToolsArchive, AnEntryThatCannotBeReadIsNotExtended) {
    for (bool encrypted : {true, false}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "of another method");
        ScratchDir dir;
        RunOptions options{.cwd = dir.path()};
        write_file(dir / "24_03_95.LO1", log_lines("yesterday", 20));
        const std::vector<std::string> make =
            encrypted ? std::vector<std::string>{"zip", "-q",       "-P",          "secret",
                                                 "-X",  "logs.zip", "24_03_95.LO1"}
                      : std::vector<std::string>{"python3", "-c",
                                                 python_maker("") +
                                                     "\nimport os; os.rename('logs.zip', 'x'); "
                                                     "os.rename('x', 'logs.zip')",
                                                 "logs.zip", "24_03_95.TXT"};
        if (!encrypted)
            rename((dir / "24_03_95.LO1").c_str(), (dir / "24_03_95.TXT").c_str());
        ASSERT_EQ(run(make[0], std::vector<std::string>(make.begin() + 1, make.end()), options)
                      .exit_status,
                  0);
        const std::string entry = encrypted ? "24_03_95.LO1" : "24_03_95.TXT";
        const std::string before = read_file(dir / "logs.zip");
        write_file(dir / entry, log_lines("tonight", 20));
        write_file(dir / "25_03_95.LO1", log_lines("another", 20));
        RunResult result =
            run(pkzip_program(), {"-ex", "-m", "logs.zip", "*.LO1", "*.TXT"}, options);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out, "Skipped " + entry +
                                  ": its entry in logs.zip is encrypted or of a method this "
                                  "program cannot read\nAdding 25_03_95.LO1\n");
        EXPECT_EQ(read_file(dir / entry), log_lines("tonight", 20));
        EXPECT_FALSE(exists(dir / "25_03_95.LO1"));
        EXPECT_EQ(unzip_content(dir / "logs.zip", "25_03_95.LO1"), log_lines("another", 20));
        // The old entry is as it was, byte for byte.
        EXPECT_EQ(read_file(dir / "logs.zip").substr(0, before.size() / 2),
                  before.substr(0, before.size() / 2));
        EXPECT_EQ(details_of(dir / "logs.zip").size(), 3u);
    }
}
