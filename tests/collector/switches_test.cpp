/*
 * Checks how the program's arguments become one command-line value and which switches that value
 * turns on. The first test covers the joining, the second the three predicates, which get values
 * already in upper case.
 */
#include "switches.h"

#include <gtest/gtest.h>

using namespace vek;

// Arguments are joined with one blank; leading blanks go, trailing ones stay, a CR cuts off the
// rest, and "ä" is not raised.
TEST(Switches, CommandLineValue) {
    struct Case {
        std::vector<std::string> arguments;
        std::string value;
    } cases[] = {
        {{}, ""},
        {{" -dp "}, "-DP "},
        {{"  -dp"}, "-DP"},
        {{"-d", "p"}, "-D P"},
        {{"-x\rmore"}, "-X"},
        {{"/help", "ä"}, "/HELP ä"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(command_line_value(c.arguments), c.value);
}

// Whole values count: "-DP" deletes and packs, "-DP " only deletes, "-PD" only packs.
TEST(Switches, Tests) {
    struct Case {
        const char* value;
        bool help, del, pack;
    } cases[] = {
        {"", false, false, false},      {"-D", false, true, false},
        {"-DP", false, true, true},     {"-DP ", false, true, false},
        {"-PD", false, false, true},    {"-P", false, false, false},
        {"-DX", false, true, false},    {"-D P", false, true, false},
        {"/H", true, false, false},     {"/HELP", true, false, false},
        {"-H", true, false, false},     {"-HELP", true, false, false},
        {"/?", true, false, false},     {"?", true, false, false},
        {"??", false, false, false},    {"?X", false, false, false},
        {"--HELP", true, false, false}, {"--HELPX", false, false, false},
        {"H", false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(help_wanted(c.value), c.help) << c.value;
        EXPECT_EQ(delete_wanted(c.value), c.del) << c.value;
        EXPECT_EQ(pack_wanted(c.value), c.pack) << c.value;
    }
}
