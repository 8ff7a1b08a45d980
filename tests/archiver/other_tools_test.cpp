// Archives that other tools wrote, with the zip64 fields, data descriptors
// and extra fields they carry on small entries: pkzip adds to them in place
// and extends their entries, and every reader still reads them whole.
#include "test_support.h"
#include "zip_check.h"

#include <gtest/gtest.h>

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
            EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"logs.zip"});
        }
    }
}
