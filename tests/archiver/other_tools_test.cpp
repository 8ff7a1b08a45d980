// Archives that other tools wrote, with the zip64 fields, data descriptors
// and extra fields they carry on small entries: pkzip adds to them in place
// and extends their entries, and every reader still reads them whole.
#include "test_support.h"
#include "zip_check.h"

#include <algorithm>
#include <filesystem>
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

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> details_of(const std::string& archive) {
    RunResult listed = run("python3", {"-c", python_details, archive});
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    return lines_of(listed.out);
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

namespace {

// Every entry of an archive by the raw bytes of its index record and its
// local header, one line each, in hex: "entry" with all that a copy keeps
// (name, maker, flag but the descriptor's bit, method, time, CRC, sizes,
// extra fields but zip64's, comment, attributes, the local header's extra
// field and the stored data), "label" with what an extended entry keeps
// (name, comment, the UTF-8 bit), "mode" with the Unix mode in octal and the
// maker's system, as Python reads them, and "content" with what it holds;
// then "front", the bytes in front of the first entry.
const std::string raw_details = R"(
import struct, sys, zipfile
data = open(sys.argv[1], 'rb').read()
end = data.rfind(b'PK\x05\x06')
count, size, offset = struct.unpack('<HII', data[end + 10:end + 20])
def no_zip64(extra):
    kept, at = b'', 0
    while at + 4 <= len(extra):
        id, n = struct.unpack('<HH', extra[at:at + 4])
        if id != 1: kept += extra[at:at + 4 + n]
        at += 4 + n
    return kept
at, first = offset, offset
with zipfile.ZipFile(sys.argv[1]) as z:
    infos = z.infolist()
    for i in range(count):
        (made, flag, method, time, date, crc, csize, usize, n, e, c, internal, external,
         local) = struct.unpack('<4xH2xHHHHIIIHHH2xHII', data[at:at + 46])
        name = data[at + 46:at + 46 + n]
        extra = data[at + 46 + n:at + 46 + n + e]
        comment = data[at + 46 + n + e:at + 46 + n + e + c]
        at += 46 + n + e + c
        first = min(first, local)
        ln, le = struct.unpack('<HH', data[local + 26:local + 30])
        local_extra = data[local + 30 + ln:local + 30 + ln + le]
        stored = data[local + 30 + ln + le:local + 30 + ln + le + csize]
        print('entry', name.hex(), made, flag & ~8, method, time, date, crc, csize, usize,
              no_zip64(extra).hex(), comment.hex(), internal, external,
              no_zip64(local_extra).hex(), stored.hex())
        print('label', name.hex(), comment.hex(), flag & 0x800)
        print('mode', name.hex(), '%o' % (infos[i].external_attr >> 16), infos[i].create_system)
        print('content', name.hex(), z.read(infos[i]).hex())
print('front', data[:first].hex())
)";

std::vector<std::string> raw_details_of(const std::string& archive) {
    RunResult listed = run("python3", {"-c", raw_details, archive});
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    return lines_of(listed.out);
}

// Whether every reader here reads every entry of `archive` whole: unzip,
// Python's zipfile, 7z and bsdtar.
void expect_every_reader_reads(const std::string& archive) {
    EXPECT_TRUE(unzip_tests_good(archive)) << run("unzip", {"-tq", archive}).out;
    EXPECT_FALSE(python_listing(archive).empty());
    EXPECT_EQ(run("7z", {"t", "-bso0", "-bsp0", archive}).exit_status, 0);
    EXPECT_EQ(run("sh", {"-c", "bsdtar -xOf \"$1\" >/dev/null", "sh", archive}).exit_status, 0);
}

// Python's zipfile writing each file named under its name, as it is.
const std::string python_plain = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for name in sys.argv[2:]:
        z.write(name)
)";

// What jar writes, for a machine without one: a folder entry META-INF/
// whose extra field is jar's mark, the manifest, then each file, every
// entry made on DOS and followed by a data descriptor.
const std::string python_jar = R"(
import io, sys, zipfile
class Stream(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
def entry(name, extra=b''):
    info = zipfile.ZipInfo(name, (1995, 3, 24, 2, 0, 0))
    info.compress_type, info.create_system, info.external_attr = zipfile.ZIP_DEFLATED, 0, 0
    info.extra = extra
    return info
with open(sys.argv[1], 'wb') as f, zipfile.ZipFile(Stream(f), 'w') as z:
    z.writestr(entry('META-INF/', b'\xfe\xca\x00\x00'), b'')
    z.writestr(entry('META-INF/MANIFEST.MF'), b'Manifest-Version: 1.0\r\n\r\n')
    for name in sys.argv[2:]:
        z.writestr(entry(name), open(name, 'rb').read())
)";

bool installed(const std::string& program) {
    return run("sh", {"-c", "command -v \"$1\" >/dev/null", "sh", program}).exit_status == 0;
}

ino_t inode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// The modes of the files holding `content` that a reader's `extract`
// (run by sh in the new folder `into`, the archive ../logs.zip) makes
// where nothing masks a mode.
std::vector<mode_t> modes_extracted(const ScratchDir& dir, const std::string& into,
                                    const std::string& extract, const std::string& content) {
    make_dir(dir / into);
    RunResult extracted =
        run("sh", {"-c", "umask 000 && " + extract}, RunOptions{.cwd = dir / into});
    EXPECT_EQ(extracted.exit_status, 0) << into << ": " << extracted.err;
    std::vector<mode_t> modes;
    for (const auto& found : std::filesystem::recursive_directory_iterator(dir / into)) {
        struct stat st {};
        if (lstat(found.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            read_file(found.path()) == content)
            modes.push_back(st.st_mode & 07777);
    }
    return modes;
}

} // namespace

// What other tools put in the archives they make, each through the three
// kinds of night: one that adds a file behind every entry, one that extends
// the entry at the tail in place, and one that extends the first entry,
// which has more than half of the archive behind it, and so rewrites the
// archive. Every old entry stays as it was, byte for byte, and the extended
// one keeps its name, comment and UTF-8 bit; the bytes in front of the first
// entry stay, at the offsets their entries say; every reader reads the
// result, and tonight's log of mode 0600 extracts as 0600.
TEST(OtherToolsArchive, EveryKindOfNightKeepsWhatTheyMade) {
    struct Case {
        const char* what;
        // Run by sh in the folder, with `script` as $0 and the three files'
        // names as $1 to $3, the first small, the middle large, the last
        // small.
        std::string make;
        std::string script;
        std::vector<std::string> names = {"24_03_95.LO1", "24_03_95.LO2", "25_03_95.LO1"};
    };
    const std::string python = "python3 -c \"$0\" logs.zip \"$@\"";
    const std::string dir_tree = "mkdir dir && printf 'inside\\n' >dir/26_03_95.LO1 && ";
    const bool jar = installed("jar");
    const Case cases[] = {
        {"Python zipfile, UTF-8 names",
         python,
         python_plain,
         {"\xc3\xa9t\xc3\xa9.LO1", "24_03_95.LO2", "\xc3\xa9.LO2"}},
        {"Info-ZIP zip, UTF-8 names",
         "zip -q -X logs.zip \"$@\"",
         "",
         {"caf\xc3\xa9.LO1", "24_03_95.LO2", "\xc3\x9c.LO2"}},
        {"Info-ZIP zip, Latin-1 names",
         "zip -q -X logs.zip \"$@\"",
         "",
         {"caf\xe9.LO1", "24_03_95.LO2", "\xdc.LO2"}},
        {"Python zipfile, entry comments holding a NUL", python, python_maker("")},
        {"Info-ZIP zip, entry comments",
         "printf 'the first\\nthe middle\\nthe last\\n' | zip -q -c -X logs.zip \"$@\"", ""},
        {"Info-ZIP zip -A, a self-extractor's program in front",
         "printf '#!/bin/sh\\necho a self-extractor\\nexit 0\\n' >sfx && zip -q -X x.zip \"$@\" && "
         "cat sfx x.zip >logs.zip && zip -q -A logs.zip && rm sfx x.zip",
         ""},
        jar ? Case{"jar, META-INF/", "jar cf logs.zip \"$@\"", ""}
            : Case{"jar's layout as Python writes it (no jar here), META-INF/", python, python_jar},
        {"Info-ZIP zip -r, a folder and a path",
         dir_tree + "zip -q -r -X logs.zip \"$1\" dir \"$2\" \"$3\" && rm -r dir", ""},
        {"7z, a folder and a path",
         dir_tree + "7z a -tzip -bso0 -bsp0 logs.zip \"$1\" dir \"$2\" \"$3\" && rm -r dir", ""},
        {"bsdtar, a folder and a path",
         dir_tree + "bsdtar --format zip -cf logs.zip \"$1\" dir \"$2\" \"$3\" && rm -r dir", ""},
    };
    enum class Night { adds, extends_in_place, rewrites };
    for (const Case& c : cases) {
        // A Linux name of bytes other than ASCII reaches a Windows program
        // under another name, its code page's.
        const bool ascii = std::all_of(c.names.begin(), c.names.end(), [](const std::string& n) {
            return std::all_of(n.begin(), n.end(),
                               [](char b) { return static_cast<unsigned char>(b) < 0x80; });
        });
        if (on_windows() && !ascii)
            continue;
        for (Night night : {Night::adds, Night::extends_in_place, Night::rewrites}) {
            SCOPED_TRACE(std::string(c.what) + (night == Night::adds ? ", adding"
                                                : night == Night::extends_in_place
                                                    ? ", in place"
                                                    : ", rewriting"));
            ScratchDir dir;
            const std::string archive = dir / "logs.zip";
            RunOptions options{.cwd = dir.path()};
            const int lines[] = {20, 400, 20};
            std::map<std::string, std::string> expected;
            for (std::size_t i = 0; i < 3; ++i) {
                expected[c.names[i]] = log_lines("old " + std::to_string(i), lines[i]);
                write_file(dir / c.names[i], expected[c.names[i]]);
            }
            std::vector<std::string> make = {"-c", c.make, c.script};
            make.insert(make.end(), c.names.begin(), c.names.end());
            RunResult made = run("sh", make, options);
            ASSERT_EQ(made.exit_status, 0) << made.err;
            for (const std::string& name : c.names)
                unlink((dir / name).c_str());
            ASSERT_EQ(left_in(dir.path()), std::vector<std::string>{"logs.zip"});
            const std::vector<std::string> before = raw_details_of(archive);
            const ino_t inode = inode_of(archive);

            const std::string file = night == Night::adds               ? "26_03_95.LO1"
                                     : night == Night::extends_in_place ? c.names[2]
                                                                        : c.names[0];
            write_file(dir / file, log_lines("tonight", 20));
            ASSERT_EQ(chmod((dir / file).c_str(), 0600), 0);
            RunResult result = run(pkzip_program(), {"-ex", "-m", "logs.zip", "*.LO?"}, options);
            // One case that fails hides none of the others.
            if (result.exit_status != 0) {
                ADD_FAILURE() << result.err;
                continue;
            }
            EXPECT_EQ(result.out, (night == Night::adds ? "Adding " : "Extending ") + file + "\n");
            EXPECT_EQ(left_in(dir.path()), std::vector<std::string>{"logs.zip"});
            // In place the archive is the same file; a rewrite is a new one.
            EXPECT_EQ(inode_of(archive) == inode, night != Night::rewrites);
            expect_every_reader_reads(archive);

            const std::vector<std::string> after = raw_details_of(archive);
            auto has = [&](const std::string& line) {
                return std::find(after.begin(), after.end(), line) != after.end();
            };
            const std::string extended = night == Night::adds ? "" : hex(file);
            std::size_t entries = 0;
            for (const std::string& line : before) {
                const std::string kind = line.substr(0, line.find(' '));
                const std::string rest = line.substr(kind.size() + 1);
                const std::string name = rest.substr(0, rest.find(' '));
                if (kind == "entry")
                    ++entries;
                // The extended entry's record, mode and content are new.
                if (kind != "label" && kind != "front" && name == extended)
                    continue;
                EXPECT_TRUE(has(line)) << line.substr(0, 200);
            }
            // Each entry holds what it should: the extended one its old
            // content and tonight's, the added one tonight's.
            const std::string old = night == Night::adds ? "" : expected[file];
            EXPECT_TRUE(has("content " + hex(file) + " " + hex(old + log_lines("tonight", 20))))
                << file;
            EXPECT_EQ(std::count_if(after.begin(), after.end(),
                                    [](const std::string& l) { return l.rfind("entry", 0) == 0; }),
                      static_cast<long>(entries + (night == Night::adds ? 1 : 0)));
            // Made on Unix with the log's mode; the Windows build's on DOS.
            EXPECT_TRUE(has("mode " + hex(file) + (on_windows() ? " 0 0" : " 100600 3"))) << file;
            if (on_windows())
                continue;
            const std::string content = old + log_lines("tonight", 20);
            EXPECT_EQ(modes_extracted(dir, "by-unzip", "unzip -q ../logs.zip", content),
                      std::vector<mode_t>{0600});
            EXPECT_EQ(modes_extracted(dir, "by-bsdtar", "bsdtar -xf ../logs.zip", content),
                      std::vector<mode_t>{0600});
        }
    }
}

namespace {

// A night's file: its name, content and mode.
struct ModedFile {
    std::string name;
    mode_t mode;
};

// What Python's zipfile makes of each entry: its name as it decodes it, the
// UTF-8 bit, the maker's system, and the mode and DOS attributes.
const std::string python_attributes = R"(
import stat, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        print(i.filename.encode('utf-8', 'surrogateescape').hex(), i.flag_bits & 0x800,
              i.create_system, stat.filemode(i.external_attr >> 16), i.external_attr & 0xffff)
)";

} // namespace

// A night's new entry is marked UTF-8 where its name is UTF-8 beyond ASCII,
// and goes as it stands otherwise; on Linux it is made on Unix with the
// file's mode, so that unzip and bsdtar extract a 0600 log as 0600 and
// Python reads its mode, an extended entry too. The Windows build's entries
// are made on DOS with the archive bit, as a Windows file has no such mode.
TEST(OtherToolsArchive, NewEntriesCarryTheirNamesEncodingAndTheFilesMode) {
    ScratchDir dir;
    RunOptions options{.cwd = dir.path()};
    std::vector<ModedFile> files = {
        {"25_03_95.LO1", 0600}, {"25_03_95.LO2", 0640}, {"25_03_95.LO3", 0444}};
    if (!on_windows()) {
        files.push_back({"caf\xc3\xa9.LO4", 0600});
        files.push_back({"caf\xe9.LO5", 0644});
    }
    for (const ModedFile& file : files) {
        write_file(dir / file.name, log_lines(file.name, 20));
        ASSERT_EQ(chmod((dir / file.name).c_str(), file.mode), 0);
    }
    RunResult result = run(pkzip_program(), {"-ex", "logs.zip", "*.LO?"}, options);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    // Tonight the first file grows and is extended, its mode kept.
    write_file(dir / "25_03_95.LO1", log_lines("25_03_95.LO1", 20) + log_lines("more", 5));
    result = run(pkzip_program(), {"-ex", "-m", "logs.zip", "25_03_95.LO1"}, options);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "Extending 25_03_95.LO1\n");
    expect_every_reader_reads(dir / "logs.zip");

    RunResult listed = run("python3", {"-c", python_attributes, dir / "logs.zip"});
    ASSERT_EQ(listed.exit_status, 0) << listed.err;
    std::vector<std::string> wanted;
    for (const ModedFile& file : files) {
        const bool utf8 = file.name.find("\xc3\xa9") != std::string::npos;
        // Python decodes an unmarked name as code page 437.
        const std::string shown = file.name == "caf\xe9.LO5" ? "caf\xce\x98.LO5" : file.name;
        std::string mode = "?---------";
        if (!on_windows()) {
            mode = "-";
            for (int bit = 8; bit >= 0; --bit)
                mode += (file.mode >> bit & 1) ? "rwx"[(8 - bit) % 3] : '-';
        }
        const int dos = 0x20 | (!on_windows() && !(file.mode & 0200) ? 1 : 0);
        wanted.push_back(hex(shown) + " " + (utf8 ? "2048" : "0") + " " +
                         (on_windows() ? "0" : "3") + " " + mode + " " + std::to_string(dos));
    }
    EXPECT_EQ(lines_of(listed.out), wanted);
    if (on_windows())
        return;
    // Extracted where nothing masks a mode, each file has its own.
    ASSERT_EQ(run("sh",
                  {"-c", "umask 000 && unzip -q logs.zip -d by-unzip && mkdir by-bsdtar && "
                         "bsdtar -xf logs.zip -C by-bsdtar"},
                  options)
                  .exit_status,
              0);
    for (const std::string tool : {"by-unzip", "by-bsdtar"}) {
        for (const ModedFile& file : std::vector(files.begin(), files.begin() + 3)) {
            struct stat st {};
            ASSERT_EQ(stat((dir / (tool + "/" + file.name)).c_str(), &st), 0)
                << tool << " " << file.name;
            EXPECT_EQ(st.st_mode & 07777, file.mode) << tool << " " << file.name;
        }
    }
}

// An old entry whose content is not what its record says (its deflate data
// inflate to more or less, as in libarchive's size_exceeds_declared_deflate
// sample, or its CRC is another; made here by Python) is the old archive's
// damage: a night that would go on from it says so, and the archive and
// every file stay as they were.
TEST(OtherToolsArchive, ADamagedEntryToExtendIsTheOldArchivesFault) {
    // Adds argv[4] to the field at argv[3] of the index record of the entry
    // named argv[2], and to its local header's copy.
    static const std::string falsify = R"(
import struct, sys
data = bytearray(open(sys.argv[1], 'rb').read())
end = data.rfind(b'PK\x05\x06')
count, size, offset = struct.unpack('<HII', data[end + 10:end + 20])
field, delta = int(sys.argv[3]), int(sys.argv[4])
at = offset
for i in range(count):
    n, e, c = struct.unpack('<HHH', data[at + 28:at + 34])
    local = struct.unpack('<I', data[at + 42:at + 46])[0]
    if bytes(data[at + 46:at + 46 + n]) == sys.argv[2].encode():
        value = struct.pack('<I', (struct.unpack('<I', data[at + field:at + field + 4])[0] + delta) % 2**32)
        data[at + field:at + field + 4] = value
        data[local + field - 2:local + field + 2] = value
    at += 46 + n + e + c
open(sys.argv[1], 'wb').write(data)
)";
    const struct {
        const char* what;
        const char* field; // in the index record
        const char* delta;
    } damages[] = {{"inflates to more", "24", "-1"},
                   {"inflates to less", "24", "1"},
                   {"another CRC", "16", "1"}};
    for (const auto& damage : damages) {
        // The tail, in place; the first entry, through a rewrite.
        for (const std::string damaged : {"25_03_95.LO1", "24_03_95.LO1"}) {
            SCOPED_TRACE(std::string(damage.what) + ", " + damaged);
            ScratchDir dir;
            RunOptions options{.cwd = dir.path()};
            const std::vector<std::string> names = {"24_03_95.LO1", "24_03_95.LO2", "25_03_95.LO1"};
            for (const std::string& name : names)
                write_file(dir / name, log_lines(name, name == "24_03_95.LO2" ? 400 : 20));
            ASSERT_EQ(run("python3", {"-c", python_plain, "logs.zip", names[0], names[1], names[2]},
                          options)
                          .exit_status,
                      0);
            ASSERT_EQ(run("python3",
                          {"-c", falsify, "logs.zip", damaged, damage.field, damage.delta}, options)
                          .exit_status,
                      0);
            for (const std::string& name : names)
                unlink((dir / name).c_str());
            const std::string before = read_file(dir / "logs.zip");
            write_file(dir / damaged, log_lines("tonight", 20));
            write_file(dir / "outside", "canary");
            RunResult result = run(pkzip_program(), {"-ex", "-m", "logs.zip", "*.LO?"}, options);
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_EQ(result.out, "Extending " + damaged + "\n");
            EXPECT_EQ(result.err, "pkzip: entry " + damaged + " of logs.zip is damaged\n");
            EXPECT_TRUE(read_file(dir / "logs.zip") == before) << "the archive changed";
            EXPECT_EQ(read_file(dir / damaged), log_lines("tonight", 20));
            EXPECT_EQ(read_file(dir / "outside"), "canary");
            EXPECT_EQ(left_in(dir.path()),
                      (std::vector<std::string>{damaged, "logs.zip", "outside"}));
        }
    }
}

// A name that the archive holds twice (Python's zipfile writes it so, with a
// warning) keeps only its file out of the night, with a line: that file
// stays, and the rest packs; both entries stay as they were.
TEST(OtherToolsArchive, ANameHeldTwiceLeavesOnlyThatFileOut) {
    static const std::string twice = R"(
import sys, warnings, zipfile
warnings.simplefilter('ignore')
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('24_03_95.LO1', 'yesterday\r\n')
    z.writestr('25_03_95.LO1', 'the first\r\n')
    z.writestr('25_03_95.lo1', 'the second\r\n')
)";
    ScratchDir dir;
    RunOptions options{.cwd = dir.path()};
    ASSERT_EQ(run("python3", {"-c", twice, "logs.zip"}, options).exit_status, 0);
    const std::vector<std::string> before = raw_details_of(dir / "logs.zip");
    write_file(dir / "24_03_95.LO1", "today\r\n");
    write_file(dir / "25_03_95.LO1", "tonight\r\n");
    write_file(dir / "26_03_95.LO1", "tomorrow\r\n");
    RunResult result = run(pkzip_program(), {"-ex", "-m", "logs.zip", "*.LO?"}, options);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "Skipped 25_03_95.LO1: logs.zip holds its name more than once\n"
                          "Extending 24_03_95.LO1\nAdding 26_03_95.LO1\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(left_in(dir.path()), (std::vector<std::string>{"25_03_95.LO1", "logs.zip"}));
    EXPECT_EQ(read_file(dir / "25_03_95.LO1"), "tonight\r\n");
    expect_every_reader_reads(dir / "logs.zip");
    const std::vector<std::string> after = raw_details_of(dir / "logs.zip");
    for (const std::string& line : before) {
        if (line.find(hex("24_03_95.LO1")) == std::string::npos || line.rfind("label", 0) == 0) {
            EXPECT_NE(std::find(after.begin(), after.end(), line), after.end()) << line;
        }
    }
    EXPECT_NE(std::find(after.begin(), after.end(),
                        "content " + hex("24_03_95.LO1") + " " + hex("yesterday\r\ntoday\r\n")),
              after.end());
    EXPECT_NE(std::find(after.begin(), after.end(),
                        "content " + hex("26_03_95.LO1") + " " + hex("tomorrow\r\n")),
              after.end());
}

// What another tool stored under a name that an extraction would put
// outside the folder it extracts to is refused, the archive and the files
// as they were.
TEST(OtherToolsArchive, ANameThatLandsOutsideIsRefusedByItsWords) {
    for (const std::string name :
         {"../24_03_95.LO1", "/etc/24_03_95.LO1", "C:24_03_95.LO1", "logs\\..\\..\\24_03_95.LO1"}) {
        SCOPED_TRACE(name);
        ScratchDir dir;
        RunOptions options{.cwd = dir.path()};
        ASSERT_EQ(run("python3",
                      {"-c",
                       "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                       "    z.writestr('24_03_95.LO1', 'yesterday')\n"
                       "    z.writestr(sys.argv[2], 'elsewhere')\n",
                       "logs.zip", name},
                      options)
                      .exit_status,
                  0);
        const std::string before = read_file(dir / "logs.zip");
        write_file(dir / "25_03_95.LO1", "tonight\r\n");
        RunResult result = run(pkzip_program(), {"-ex", "-m", "logs.zip", "*.LO?"}, options);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, "pkzip: logs.zip holds " + name +
                                  ", a name that would land outside the folder it is extracted "
                                  "to; it is left as it is\n");
        EXPECT_TRUE(read_file(dir / "logs.zip") == before);
        EXPECT_EQ(left_in(dir.path()), (std::vector<std::string>{"25_03_95.LO1", "logs.zip"}));
    }
}
