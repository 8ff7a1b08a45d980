// Notes how it was started: its command line exactly as it came, then its
// PATH, each on a line of the file that VEK_TEST_RECORD names.
#include <cstdio>
#include <cwchar>
#include <windows.h>

int main() {
    wchar_t record[MAX_PATH];
    if (!GetEnvironmentVariableW(L"VEK_TEST_RECORD", record, MAX_PATH))
        return 2;
    FILE* file = _wfopen(record, L"ab");
    if (!file)
        return 2;
    wchar_t path[32768] = L"";
    GetEnvironmentVariableW(L"PATH", path, 32768);
    std::fprintf(file, "%ls\n%ls\n", GetCommandLineW(), path);
    std::fclose(file);
    return 7;
}
