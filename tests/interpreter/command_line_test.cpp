/*
 * Feeds command lines to parse_command_line and compares each result with the command expected,
 * whose kind may be a typed file, a program, an empty line or an error with its exact text. The
 * table fixes how words are cut: TYPE counts in any letters, a redirection needs no blanks around
 * it, and a semicolon right behind a target ends that name. Nothing is run and no file is opened.
 */
#include "command_line.h"

#include <gtest/gtest.h>

using namespace vek;
using Redirection = TypeCommand::Redirection;

TEST(CommandLine, Parses) {
    struct Case {
        std::string line;
        Command expected;
    } cases[] = {
        {"Type C:\\MAILER\\FERRIX1.LOG >>C:\\LOGS\\25_03_95.LO1",
         TypeCommand{"C:\\MAILER\\FERRIX1.LOG", Redirection::append, "C:\\LOGS\\25_03_95.LO1"}},
        {"TYPE a>>b", TypeCommand{"a", Redirection::append, "b"}},
        {"type a > b", TypeCommand{"a", Redirection::replace, "b"}},
        {"  tYpE\ta.txt  ", TypeCommand{"a.txt", Redirection::none, ""}},
        {"PKZIP -ex -m C:\\LOGS\\logs.zip C:\\LOGS\\*.LO?",
         ProgramCommand{"PKZIP", {"-ex", "-m", "C:\\LOGS\\logs.zip", "C:\\LOGS\\*.LO?"}}},
        {"", EmptyCommand{}},
        {"   ", EmptyCommand{}},
        {"TYPE", CommandError{"Required parameter missing"}},
        {"TYPE >>b", CommandError{"Required parameter missing"}},
        {"TYPE a >>", CommandError{"Syntax error"}},
        {"TYPE a >>>b", CommandError{"Syntax error"}},
        // No pipes, no chaining, no second redirection: the rest is refused.
        {"TYPE a >>b | evil", CommandError{"Too many parameters - |"}},
        {"TYPE a >>b; evil", CommandError{"Too many parameters - evil"}},
        {"TYPE a ; evil", CommandError{"Too many parameters - ;"}},
        {"TYPE a >>b >>c", CommandError{"Too many parameters - >>c"}},
        {"TYPE x >>/tmp/eFERRIX1.LOG >>hist", CommandError{"Too many parameters - >>hist"}},
        {"TYPE $(evil) >>`evil`", TypeCommand{"$(evil)", Redirection::append, "`evil`"}},
    };
    // Rows have no names, so the line itself is printed to tell which one failed.
    for (const Case& c : cases)
        EXPECT_EQ(parse_command_line(c.line), c.expected) << c.line;
}
