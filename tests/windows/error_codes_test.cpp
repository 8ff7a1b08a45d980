// The words that Windows error codes are reported with.
#include "dos_error.h"
#include "win32_error.h"

#include <gtest/gtest.h>
#include <windows.h>

using namespace vek;

// Every code goes down two paths that must agree: dos_error_from_windows followed by a look-up of
// the words, and throw_windows_error, whose DosError must carry those same words.
TEST(WindowsErrorCodes, EachCodeHasTheTablesWords) {
    struct Case {
        DWORD code;
        std::string message;
    };
    // Several codes fold into one message: a missing path and an invalid drive are both "Path not
    // found". Write protection is kept apart from denied access, as "Permission denied".
    const std::vector<Case> cases = {
        {ERROR_FILE_NOT_FOUND, "File not found"},
        {ERROR_PATH_NOT_FOUND, "Path not found"},
        {ERROR_INVALID_DRIVE, "Path not found"},
        {ERROR_INVALID_NAME, "Bad file name"},
        {ERROR_FILENAME_EXCED_RANGE, "Bad file name"},
        {ERROR_ACCESS_DENIED, "Path/File access error"},
        // A file another program holds open without sharing.
        {ERROR_SHARING_VIOLATION, "Path/File access error"},
        {ERROR_LOCK_VIOLATION, "Path/File access error"},
        {ERROR_WRITE_PROTECT, "Permission denied"},
        {ERROR_TOO_MANY_OPEN_FILES, "Too many files"},
        {ERROR_DISK_FULL, "Disk full"},
        {ERROR_HANDLE_DISK_FULL, "Disk full"},
        {ERROR_NOT_READY, "Disk not ready"},
        {ERROR_CRC, "Device I/O error"},
    };
    for (const Case& c : cases) {
        // Rows share their words, so a failed comparison alone would not tell which code it came
        // from.
        SCOPED_TRACE(c.code);
        EXPECT_EQ(dos_error_message(dos_error_from_windows(c.code)), c.message);
        try {
            throw_windows_error(c.code);
        } catch (const DosError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}
