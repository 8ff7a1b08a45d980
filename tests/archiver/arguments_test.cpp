// The command line that pkzip takes.
#include "archiver.h"

#include <gtest/gtest.h>

using vek::ArchiverOptions;
using vek::parse_archiver_arguments;

// Each row runs one argument list through parse_archiver_arguments and compares all four fields.
// Rows with "-EX", "-M" and "-Ex" show that the case of a switch does not matter, and the last row
// that "-m" after the archive's name stays a pattern.
TEST(ArchiverArguments, SwitchesArchiveAndPatterns) {
    struct Case {
        std::vector<std::string> arguments;
        bool maximum, move;
        std::string archive;
        std::vector<std::string> patterns;
    } cases[] = {
        {{"-ex", "-m", "C:\\LOGS\\logs.zip", "C:\\LOGS\\*.LO?"},
         true,
         true,
         "C:\\LOGS\\logs.zip",
         {"C:\\LOGS\\*.LO?"}},
        {{"-EX", "-M", "a.zip", "*.LO1", "*.LO2"}, true, true, "a.zip", {"*.LO1", "*.LO2"}},
        {{"-m", "a.zip", "x"}, false, true, "a.zip", {"x"}},
        {{"-Ex", "a.zip", "x"}, true, false, "a.zip", {"x"}},
        {{"a.zip", "x"}, false, false, "a.zip", {"x"}},
        // Switches come first; later words are names.
        {{"a.zip", "-m"}, false, false, "a.zip", {"-m"}},
    };
    for (const Case& c : cases) {
        std::optional<ArchiverOptions> options = parse_archiver_arguments(c.arguments);
        // Ends the test at a refused row, because the lines below dereference the optional. The
        // message reads arguments[0], so a row here needs at least one word.
        ASSERT_TRUE(options) << c.arguments[0];
        EXPECT_EQ(options->maximum, c.maximum) << c.arguments[0];
        EXPECT_EQ(options->move, c.move) << c.arguments[0];
        EXPECT_EQ(options->archive, c.archive);
        EXPECT_EQ(options->patterns, c.patterns);
    }
}

TEST(ArchiverArguments, RefusesWhatItDoesNotKnow) {
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"-ex", "-m"},
        {"-ex", "-m", "a.zip"},
        {"a.zip"},
        {"-x", "a.zip", "*"},
        {"-exm", "a.zip", "*"},
        {"-", "a.zip", "*"},
        {"-e", "a.zip", "*"},
    };
    // The message gives the length of the list and not its first word, since the first list is
    // empty.
    for (const auto& arguments : refused)
        EXPECT_FALSE(parse_archiver_arguments(arguments)) << arguments.size();
}
