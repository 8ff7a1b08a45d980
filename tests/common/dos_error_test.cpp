// The words a failed system call is reported with, for the faults that the
// tests cannot bring about on this machine as well as for those they can.
#include "dos_error.h"

#include <cerrno>
#include <gtest/gtest.h>

using namespace vek;

TEST(DosError, SystemFaultsAndTheirWords) {
    struct Case {
        int err;
        std::string message;
    };
    const std::vector<Case> cases = {
        {ENOENT, "File not found"},
        {ENOTDIR, "Path not found"},
        {ENAMETOOLONG, "Bad file name"},
        {EILSEQ, "Bad file name"},
        {EACCES, "Path/File access error"},
        {EPERM, "Path/File access error"},
        {EISDIR, "Path/File access error"},
        {EROFS, "Permission denied"},
        {EWOULDBLOCK, "Permission denied"},
        {EMFILE, "Too many files"},
        {ENFILE, "Too many files"},
        {ENOSPC, "Disk full"},
        {EFBIG, "Disk full"},
        {EDQUOT, "Disk full"},
        {ENOMEDIUM, "Disk not ready"},
        {ENXIO, "Disk not ready"},
        {EIO, "Device I/O error"},
        {ELOOP, "Device I/O error"},
        {ENOMEM, "Device I/O error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("errno " + std::to_string(c.err));
        EXPECT_EQ(dos_error_message(dos_error_from_errno(c.err)), c.message);
        try {
            throw_errno_error(c.err);
            ADD_FAILURE() << "no error thrown";
        } catch (const DosError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}
