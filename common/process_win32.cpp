#include "process.h"

#include "dos_error.h"
#include "win32_text.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>

namespace vek {
namespace {

// The environment block of a child: this one's, with this program's folder
// appended to PATH so that the child finds the bundled programs.
std::wstring child_environment() {
    // The block is a run of "name=value" strings, each ended by a null, with one more null after
    // the last.
    std::wstring block;
    bool path_seen = false;
    std::wstring own_dir = win32::widen(own_executable_dir());
    if (own_dir.size() > 1)
        own_dir.pop_back(); // no trailing backslash in PATH
    wchar_t* strings = GetEnvironmentStringsW();
    // Stepping by the length plus one passes the entry's null; an empty entry is the end of the
    // block.
    for (const wchar_t* entry = strings; entry && *entry; entry += wcslen(entry) + 1) {
        std::wstring text = entry;
        // Case is ignored because Windows treats variable names so, and often spells this one
        // "Path".
        if (text.size() >= 5 && _wcsnicmp(text.c_str(), L"PATH=", 5) == 0) {
            path_seen = true;
            // A bare "PATH=" has size 5 and gets no separator, nor does a value that already ends
            // in one.
            if (text.size() > 5 && text.back() != L';')
                text += L';';
            text += own_dir;
        }
        block += text;
        block += L'\0';
    }
    if (strings)
        FreeEnvironmentStringsW(strings);
    if (!path_seen) {
        block += L"PATH=" + own_dir;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

} // namespace

int run_program(const std::string& path, const std::vector<std::string>& arguments) {
    std::string line = "\"" + path + "\"";
    for (const std::string& argument : arguments)
        line += " " + argument;
    // CreateProcessW may write into its command line, so it needs a buffer of its own that can be
    // changed.
    std::wstring wide_line = win32::widen(line);
    std::wstring wide_path = win32::widen(path);
    std::wstring environment = child_environment();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(wide_path.c_str(), wide_line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup,
                        &process))
        throw_dos_error(DosErrorCode::file_not_found);
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}

// The system's error and warning statuses: what a program that could not
// load (a DLL missing or failing), that faulted, hit a breakpoint or that a
// break ended gives its parent. -1, which programs exit with, is none.
bool ended_by_system(int status) {
    const DWORD top = static_cast<DWORD>(status) & 0xF0000000u;
    return top == 0xC0000000u || top == 0x80000000u;
}

// Windows ends no program for a failed write: the write itself fails.
void survive_write_failures() {}

void survive_file_size_limit() {}

// The Windows heap gives large blocks back on its own.
void return_freed_memory_at_once() {}

void standard_output_as_bytes() {
    // Text still buffered goes out under the old mode before the switch.
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
}

EnvironmentEntry::EnvironmentEntry(std::string name, const std::string& value)
    : name_(std::move(name)) {
    const std::wstring wide = win32::widen(name_);
    DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (size > 0) {
        std::wstring now(size, L'\0');
        now.resize(GetEnvironmentVariableW(wide.c_str(), now.data(), size));
        before_ = win32::narrow(now);
    }
    SetEnvironmentVariableW(wide.c_str(), value.empty() ? nullptr : win32::widen(value).c_str());
    _putenv_s(name_.c_str(), value.c_str());
}

EnvironmentEntry::~EnvironmentEntry() {
    const std::wstring wide = win32::widen(name_);
    SetEnvironmentVariableW(wide.c_str(), before_ ? win32::widen(*before_).c_str() : nullptr);
    _putenv_s(name_.c_str(), before_ ? before_->c_str() : "");
}

std::string own_executable_dir() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return ".\\";
        // A name that does not fit is cut and fills the whole buffer, so only a smaller length
        // proves it complete; otherwise the buffer doubles, from 260 to 520 and on.
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    std::string path = win32::narrow(buffer);
    return path.substr(0, path.find_last_of("\\/") + 1);
}

char path_list_separator() {
    return ';';
}

std::vector<std::string> program_file_names(std::string_view word) {
    std::vector<std::string> names = {std::string(word)};
    // A word with an extension of its own names the file; else the
    // programs Windows starts by name.
    if (word.find('.') == std::string_view::npos) {
        names.push_back(std::string(word) + ".exe");
        names.push_back(std::string(word) + ".com");
    }
    return names;
}

std::string bundled_program(const std::string& name) {
    return own_executable_dir() + name + ".exe";
}

} // namespace vek
