/*
 * Checks how vek.cfg is read into a home and a history prefix and how it is written back. Loading
 * takes no path and looks in the current directory, so those tests enter a scratch directory
 * through inside(); saving is given a prefix instead.
 */
#include "config.h"
#include "dos_error.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace vek;
using vek::test::ScratchDir;

namespace {

// Runs `body` with the current directory set to `dir`.
template <typename Body> void inside(const std::string& dir, Body&& body) {
    char previous[4096];
    // A failed ASSERT returns from this helper only: the body is then skipped, but the calling
    // test goes on.
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    body();
    ASSERT_EQ(chdir(previous), 0);
}

} // namespace

// A CR ends a line unless an LF stands directly before it as part of the text; an LF right after
// the ending CR belongs to the line end. So "a\n\r\rb" splits at the second CR into "a\n\r" and
// "b". A dropped NUL still parts LF from CR, so the CR after it ends the line. Cases with a NUL
// give their length, since the literal would otherwise stop there.
TEST(LoadConfiguration, LineRules) {
    struct Case {
        const char* what;
        std::string content;
        std::string home_dir;
        std::string history_dir;
    } cases[] = {
        {"CR LF", "C:\\MAILER\\\r\nC:\\LOGS\\\r\n", "C:\\MAILER\\", "C:\\LOGS\\"},
        {"LF alone", "mail/\nhist/\n", "mail/\nhist/\n", ""},
        {"LF inside a line, CR after LF", "a\nb\n\rc\r\n", "a\nb\n\rc", ""},
        {"LF CR LF inside a line", "a\n\r\nb\r\nc\r\n", "a\n\r\nb", "c"},
        {"LF CR CR: the second CR ends the line", "a\n\r\rb\r\n", "a\n\r", "b"},
        {"a CR after the CR LF line end ends an empty line", "a\r\n\rb\r\n", "a", ""},
        {"a NUL between LF and CR", std::string("a\n\0\rb\r\n", 7), "a\n", "b"},
        {"a single line", "mail/\r\n", "mail/", ""},
        {"a last line without CR", "mail/\r\nhist/", "mail/", "hist/"},
        {"CR alone ends a line", "mail/\rhist/\r", "mail/", "hist/"},
        {"an empty file", "", "", ""},
        {"empty lines", "\r\n\r\n", "", ""},
        {"NUL bytes dropped", std::string("ma\0il/\r\n\0hist/\r\n", 17), "mail/", "hist/"},
        {"Ctrl-Z ends the file", "mail/\r\n\x1ahist/\r\n", "mail/", ""},
        {"Ctrl-Z inside a line", "ma\x1ail/\r\nhist/\r\n", "ma", ""},
        {"blanks at both ends", "  mail/ \r\nC:\\LOGS\\  \r\n", "  mail/ ", "C:\\LOGS\\  "},
        {"a third line", "mail/\r\nhist/\r\nthird\r\n", "mail/", "hist/"},
        {"a long line", std::string(10000, 'x') + "\r\nh\r\n", std::string(10000, 'x'), "h"},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh directory, so no vek.cfg of an earlier case can be read.
        ScratchDir dir;
        test::write_file(dir / "vek.cfg", c.content);
        inside(dir.path(), [&] {
            Configuration configuration = load_configuration();
            EXPECT_EQ(configuration.home_dir, c.home_dir) << c.what;
            EXPECT_EQ(configuration.history_dir, c.history_dir) << c.what;
        });
    }
}

TEST(LoadConfiguration, MissingOrUnreadableFileGivesEmptyPrefixes) {
    ScratchDir dir;
    inside(dir.path(), [&] {
        Configuration missing = load_configuration();
        EXPECT_EQ(missing.home_dir, "");
        EXPECT_EQ(missing.history_dir, "");
    });
    test::make_dir(dir / "VEK.CFG"); // a directory under the name is no file
    inside(dir.path(), [&] {
        Configuration directory = load_configuration();
        EXPECT_EQ(directory.home_dir, "");
        EXPECT_EQ(directory.history_dir, "");
    });
}

TEST(LoadConfiguration, NameMatchedWithoutRegardToCase) {
    ScratchDir dir;
    test::write_file(dir / "VEK.CFG", "upper/\r\nhist/\r\n");
    inside(dir.path(), [&] { EXPECT_EQ(load_configuration().home_dir, "upper/"); });
}

// The old file is longer than the new content, so leftover bytes would show. The trailing blank in
// the home prefix must survive both ways, and the listing shows that no helper file stays behind.
TEST(SaveConfiguration, WritesTwoLinesAndReadsBackTheSame) {
    ScratchDir dir;
    test::write_file(dir / "vek.cfg", "old content that is longer than the new\r\n");
    Configuration configuration{"C:\\MAILER\\ ", "/var/log/history/"};
    save_configuration(dir.path() + "/", configuration);
    EXPECT_EQ(test::read_file(dir / "vek.cfg"), "C:\\MAILER\\ \r\n/var/log/history/\r\n");
    EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{"vek.cfg"});
    inside(dir.path(), [&] {
        Configuration back = load_configuration();
        EXPECT_EQ(back.home_dir, configuration.home_dir);
        EXPECT_EQ(back.history_dir, configuration.history_dir);
    });
}

// The prefix goes in front of the name as it stands: "cfg" gives cfgvek.cfg beside the directory,
// not vek.cfg inside it.
TEST(SaveConfiguration, PrefixWithoutBackslashJoinsTheName) {
    ScratchDir dir;
    test::make_dir(dir / "cfg");
    save_configuration(dir / "cfg", Configuration{"a", "b"});
    EXPECT_EQ(test::read_file(dir / "cfgvek.cfg"), "a\r\nb\r\n");
}

TEST(SaveConfiguration, MissingDirectoryIsPathNotFound) {
    ScratchDir dir;
    try {
        save_configuration(dir / "missing/", Configuration{"a", "b"});
        // Reached only if nothing was thrown; FAIL then ends the test.
        FAIL() << "saved into a missing directory";
    } catch (const DosError& error) {
        EXPECT_STREQ(error.what(), "Path not found");
    }
    EXPECT_TRUE(test::list_dir(dir.path()).empty());
}
