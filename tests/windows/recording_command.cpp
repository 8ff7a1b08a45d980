// The tests' recording command interpreter as a Windows program: the twin of
// tests/support/recording_command.cpp. Windows hands an interpreter one
// command line, not a list of words, so it records "/C" and the rest of
// its command line after it, exactly, as the Linux twin records its two
// arguments (each ended by NUL, the invocation by LF, in the file that
// VEK_TEST_RECORD names); when VEK_TEST_FORWARD names the real interpreter,
// it hands the same line over to it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <windows.h>

namespace {

// The command line after the program's own name and the blank behind it.
std::wstring after_program(const std::wstring& line) {
    std::size_t at = 0;
    if (!line.empty() && line[0] == L'"') {
        at = line.find(L'"', 1);
        at = at == std::wstring::npos ? line.size() : at + 1;
    } else {
        at = line.find(L' ');
        at = at == std::wstring::npos ? line.size() : at;
    }
    if (at < line.size() && line[at] == L' ')
        ++at;
    return line.substr(at);
}

std::string narrow(const std::wstring& text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                   0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

} // namespace

int main() {
    const std::wstring arguments = after_program(GetCommandLineW());
    if (const char* record = std::getenv("VEK_TEST_RECORD")) {
        if (FILE* out = std::fopen(record, "ab")) {
            std::string text = narrow(arguments);
            if (text.rfind("/C ", 0) == 0) {
                std::fputs("/C", out);
                std::fputc('\0', out);
                text = text.substr(3);
            }
            std::fputs(text.c_str(), out);
            std::fputc('\0', out);
            std::fputc('\n', out);
            std::fclose(out);
        }
    }
    wchar_t forward[MAX_PATH];
    if (!GetEnvironmentVariableW(L"VEK_TEST_FORWARD", forward, MAX_PATH))
        return 0;
    std::wstring line = L"\"" + std::wstring(forward) + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(forward, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process))
        return 127;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}
