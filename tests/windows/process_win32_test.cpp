// Starting programs on Windows: the exact command line the child gets, and
// the PATH that lets it find the bundled programs.
#include "process.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <windows.h>

using namespace vek;

namespace {

// Reads in binary mode so that line ends arrive unchanged; a missing file gives an empty string.
// The file is closed before it is deleted, because Windows would refuse while it is open.
std::string read_and_remove(const std::string& path) {
    std::string bytes;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        for (int c; (c = std::fgetc(file)) != EOF;)
            bytes += static_cast<char>(c);
        std::fclose(file);
    }
    DeleteFileA(path.c_str());
    return bytes;
}

} // namespace

TEST(ProcessOnWindows, CommandLineIsThePathQuotedAndTheArgumentsAsTheyAre) {
    std::string program = own_executable_dir() + VEK_RECORDING_PROGRAM;
    std::string record = own_executable_dir() + "process_record.txt";
    // Clears away a record that an interrupted run may have left.
    DeleteFileA(record.c_str());
    SetEnvironmentVariableA("VEK_TEST_RECORD", record.c_str());
    SetEnvironmentVariableA("PATH", "C:\\windows\\system32;C:\\TOOLS");
    struct Case {
        std::vector<std::string> arguments;
        std::string line;
    };
    // Each argument follows one blank and gets no quotes of its own, even with blanks inside; an
    // empty list adds nothing after the program.
    const std::vector<Case> cases = {
        {{"/C", "Type M:\\MAILER\\FERRIX1.LOG >>M:\\LOGS\\24_12_26.LO1"},
         " /C Type M:\\MAILER\\FERRIX1.LOG >>M:\\LOGS\\24_12_26.LO1"},
        {{"/C", "PKZIP -ex -m M:\\LOGS\\logs.zip M:\\LOGS\\*.LO?"},
         " /C PKZIP -ex -m M:\\LOGS\\logs.zip M:\\LOGS\\*.LO?"},
        // Quotes and blanks in the text stay exactly as they were written.
        {{"/C", "Type \"a b\"  >>c"}, " /C Type \"a b\"  >>c"},
        {{}, ""},
    };
    // The folder goes into PATH without its closing backslash.
    std::string own_dir = own_executable_dir();
    own_dir.pop_back();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run_program(program, c.arguments), 7);
        // The record holds the command line and the child's PATH, ours with our folder added at
        // the end. An addition that stayed in this process's own PATH would show up twice from the
        // second case on.
        EXPECT_EQ(read_and_remove(record), "\"" + program + "\"" + c.line +
                                               "\nC:\\windows\\system32;C:\\TOOLS;" + own_dir +
                                               "\n");
    }
}

TEST(ProcessOnWindows, ChildWithoutPathGetsOurFolderAsItsPath) {
    std::string program = own_executable_dir() + VEK_RECORDING_PROGRAM;
    std::string record = own_executable_dir() + "process_record2.txt";
    SetEnvironmentVariableA("VEK_TEST_RECORD", record.c_str());
    // A null value removes the variable altogether. The child's PATH must then be our folder
    // alone, with no semicolon before it.
    SetEnvironmentVariableA("PATH", nullptr);
    EXPECT_EQ(run_program(program, {"x"}), 7);
    std::string own_dir = own_executable_dir();
    own_dir.pop_back();
    EXPECT_EQ(read_and_remove(record), "\"" + program + "\" x\n" + own_dir + "\n");
}

TEST(ProcessOnWindows, MissingProgramCannotBeStarted) {
    EXPECT_ANY_THROW(run_program(own_executable_dir() + "no-such-program.exe", {"/C", "x"}));
}

// The system's statuses (errors, and warnings such as a breakpoint) tell an
// end that the program did not make; a status it gives itself, small, or -1
// as many programs exit with, does not.
TEST(ProcessOnWindows, StatusesOfTheSystemAreToldFromAProgramsOwn) {
    struct Case {
        unsigned status;
        bool system;
    } cases[] = {
        {0, false},          {1, false},          {7, false},
        {0x7FFFFFFF, false}, {0xFFFFFFFF, false}, {0x80000003, true},
        {0xC0000005, true},  {0xC0000135, true},  {0xC000013A, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(ended_by_system(static_cast<int>(c.status)), c.system);
    }
    EXPECT_EQ(system_end_line("C:\\VEK\\command.exe", static_cast<int>(0xC0000005)),
              "command.exe ended with status 0xC0000005 before it finished");
    EXPECT_EQ(system_end_line("C:\\VEK\\command.exe", 1), std::nullopt);
}

// A program whose DLL is missing ends before its main with the system's
// status, which run_program gives as it is.
TEST(ProcessOnWindows, AChildThatCannotLoadGivesTheSystemsStatus) {
    const int status = run_program(own_executable_dir() + "never_loads.exe", {"x"});
    EXPECT_EQ(static_cast<unsigned>(status), 0xC0000135u);
    EXPECT_TRUE(ended_by_system(status));
}

TEST(ProcessOnWindows, BundledProgramsLieBesideThisOne) {
    std::string own_dir = own_executable_dir();
    // Stops the test here if the string is empty, since back() on an empty string is undefined.
    ASSERT_FALSE(own_dir.empty());
    EXPECT_EQ(own_dir.back(), '\\');
    EXPECT_EQ(bundled_program("command"), own_dir + "command.exe");
    EXPECT_EQ(bundled_program("pkzip"), own_dir + "pkzip.exe");
}
