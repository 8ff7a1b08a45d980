// Linked into the tests' copies of the programs: as the program begins, before
// its main, it appends its name and a line end to the file VEK_TEST_STARTED
// names. A run that ended without writing it never reached the program: wine
// ended it while loading, and the tests say so and start it once more.
#include <windows.h>

namespace {

const bool marked = [] {
    wchar_t path[MAX_PATH * 4];
    DWORD length = GetEnvironmentVariableW(L"VEK_TEST_STARTED", path, MAX_PATH * 4);
    if (length == 0 || length >= MAX_PATH * 4)
        return false;
    HANDLE marker =
        CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (marker == INVALID_HANDLE_VALUE)
        return false;
    const char line[] = VEK_MARKED_NAME "\n";
    DWORD written = 0;
    WriteFile(marker, line, sizeof line - 1, &written, nullptr);
    CloseHandle(marker);
    return true;
}();

} // namespace
