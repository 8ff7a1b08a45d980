// Linked into the tests' copies of the programs: as the program begins, before
// its main, it appends its name and a line end to the file VEK_TEST_STARTED
// names, and as it ends on its own (main returned or exit called) its name
// and " ended". A run that ended without the first never reached the
// program: wine ended it while loading, and the tests say so and start it
// once more. One with the first and not the second was ended from outside
// while it ran, which under wine gives its parent status 0 (the server
// keeps the exit code of a client that went away as 0): the tests say so.
#include "start_marker.h"

#include <cstdlib>
#include <windows.h>

namespace vek::test {
namespace {

void append_line(const char* line, DWORD length) {
    wchar_t path[MAX_PATH * 4];
    DWORD got = GetEnvironmentVariableW(L"VEK_TEST_STARTED", path, MAX_PATH * 4);
    if (got == 0 || got >= MAX_PATH * 4)
        return;
    HANDLE marker =
        CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (marker == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(marker, line, length, &written, nullptr);
    CloseHandle(marker);
}

bool end_marked = false;

void mark_end_at_exit() {
    mark_end();
}

const bool marked = [] {
    const char line[] = VEK_MARKED_NAME "\n";
    append_line(line, sizeof line - 1);
    // Registered before main runs, so called after every handler main
    // registers: the program's own last words are out by then.
    std::atexit(mark_end_at_exit);
    return true;
}();

} // namespace

void mark_end() {
    if (end_marked)
        return;
    end_marked = true;
    const char line[] = VEK_MARKED_NAME " ended\n";
    append_line(line, sizeof line - 1);
}

} // namespace vek::test
