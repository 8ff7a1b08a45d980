#include "dos_name.h"
#include "test_support.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vek;
using vek::test::ScratchDir;
using vek::test::write_file;

TEST(HostPath, MatchesEachComponentWithoutRegardToCase) {
    ScratchDir dir;
    test::make_dir(dir / "Mailer/Logs");
    write_file(dir / "Mailer/Logs/ferrix1.log", "x");
    write_file(dir / "Mailer/Logs/FERRIX2.LOG", "x");
    write_file(dir / "Mailer/Logs/Ferrix2.log", "x");
    write_file(dir / "Mailer/Logs/ferrix2.log", "x");
    write_file(dir / "Mailer/Logs/ferrix3.LOG", "x");
    write_file(dir / "Mailer/Logs/FERRIX3.LOG", "x");

    struct Case {
        std::string dos_name;
        std::string expected;
    } cases[] = {
        // A lone match, whatever its case.
        {dir.path() + "\\MAILER\\LOGS\\FERRIX1.LOG", dir.path() + "/Mailer/Logs/ferrix1.log"},
        // Forward and back slashes alike; doubled separators fold.
        {dir.path() + "/mailer\\\\logs/Ferrix1.Log", dir.path() + "/Mailer/Logs/ferrix1.log"},
        // An exact match wins over the others.
        {dir.path() + "/Mailer/Logs/Ferrix2.log", dir.path() + "/Mailer/Logs/Ferrix2.log"},
        // Else the first in byte order: "FERRIX3.LOG" < "ferrix3.LOG".
        {dir.path() + "/Mailer/Logs/ferrix3.log", dir.path() + "/Mailer/Logs/FERRIX3.LOG"},
        // What matches nothing is used as written, so a new file keeps its name.
        {dir.path() + "/MAILER/NEW/25_03_95.LO1", dir.path() + "/Mailer/NEW/25_03_95.LO1"},
        // A trailing separator stays: the name of a directory prefix.
        {dir.path() + "\\mailer\\", dir.path() + "/Mailer/"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(host_path(c.dos_name), c.expected) << c.dos_name;
}

TEST(HostPath, RootRelativeAndDrive) {
    EXPECT_EQ(host_path("\\"), "/");
    EXPECT_EQ(host_path("\\\\no-such-dir\\x"), "/no-such-dir/x");
    EXPECT_EQ(host_path("relative\\name.txt"), "relative/name.txt");
    EXPECT_EQ(host_path(""), "");
    // A drive names nothing on this system.
    EXPECT_EQ(host_path("C:\\LOGS\\25_03_95.LO1"), std::nullopt);
    EXPECT_EQ(host_path("c:"), std::nullopt);
}

TEST(Wildcard, MatchesFileNames) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    } cases[] = {
        {"*.LO?", "25_03_95.LO1", true},
        {"*.LO?", "25_03_95.lo4", true},
        {"*.LO?", "FERRIX1.LOG", true},  // the mailer's own logs too
        {"*.LO?", "25_03_95.LO", false}, // "?" is exactly one character
        {"*.LO?", "25_03_95.LO12", false},
        {"*.LO?", "logs.zip", false},
        {"*", "", true},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},
        {"??", "ab", true},
        {"??", "a", false},
        {"*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wildcard_match(c.pattern, c.name), c.matches) << c.pattern << " ~ " << c.name;
}

TEST(MatchingFiles, TakesRegularVisibleFilesInByteOrder) {
    ScratchDir dir;
    write_file(dir / "26_03_95.LO1", "b");
    write_file(dir / "25_03_95.lo2", "a");
    write_file(dir / "FERRIX1.LOG", "c");
    write_file(dir / ".hidden.LO1", "h");
    write_file(dir / "logs.zip", "z");
    test::make_dir(dir / "dir.LO1");
    mkfifo((dir / "fifo.LO1").c_str(), 0644);
    // Links are no files, whether they point to a file or nowhere.
    std::filesystem::create_symlink(dir / "FERRIX1.LOG", dir / "link.LO1");
    std::filesystem::create_symlink(dir / "gone", dir / "dangling.LO1");

    std::vector<std::string> expected = {dir / "25_03_95.lo2", dir / "26_03_95.LO1",
                                         dir / "FERRIX1.LOG"};
    EXPECT_EQ(matching_files(dir.path() + "\\*.LO?"), expected);
    EXPECT_TRUE(matching_files(dir.path() + "/*.ARJ").empty());
    EXPECT_TRUE(matching_files("C:\\LOGS\\*.LO?").empty());
}

// A name reaches the screen with every byte that could drive a terminal
// shown as "?": the C0 controls, DEL, and the C1 controls, as bytes (0x9b is
// the 8-bit CSI) or as UTF-8; letters of any script stay.
TEST(PrintableName, ShowsEveryControlAsAQuestionMark) {
    struct Case {
        const char* what;
        std::string name;
        std::string shown;
    } cases[] = {
        {"plain", "25_03_95.LO1", "25_03_95.LO1"},
        {"C0 controls and DEL", "a\x1b[2Jb\x07\x7f", "a?[2Jb??"},
        {"the 8-bit CSI and other C1 bytes", "a\x9b" "2Jb\x80\x9f", "a?2Jb??"},
        {"UTF-8 letters", "caf\xc3\xa9 \xd0\x96 \xe2\x82\xac \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xd0\x96 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"a UTF-8 letter with a continuation byte under 0xa0", "\xc4\x80", "\xc4\x80"},
        {"C1 controls written in UTF-8", "a\xc2\x9b" "2J\xc2\x85", "a?2J?"},
        {"Latin-1 letters above the controls", "caf\xe9", "caf\xe9"},
        {"a UTF-8 sequence cut short", "a\xc3", "a\xc3"},
        {"an overlong form of a control", "a\xc0\x9b", "a\xc0?"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vek::printable_name(c.name), c.shown) << c.what;
}
