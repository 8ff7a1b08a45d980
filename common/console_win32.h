// The Windows console calls under terminal_win32.cpp, in one table, so that
// the tests can put a recording console in place of the real one.
#pragma once

#include <string>
#include <windows.h>

namespace vek::terminal::win32 {

struct ConsoleCalls {
    BOOL (*get_mode)(HANDLE, DWORD*);
    BOOL (*set_mode)(HANDLE, DWORD);
    BOOL (*write)(HANDLE, const wchar_t*, DWORD);
    BOOL (*set_attribute)(HANDLE, WORD);
    BOOL (*get_info)(HANDLE, CONSOLE_SCREEN_BUFFER_INFO*);
    BOOL (*set_cursor)(HANDLE, COORD);
    BOOL (*fill)(HANDLE, WORD attribute, DWORD cells, COORD from);
    BOOL (*read_input)(HANDLE, INPUT_RECORD*);
    // Whether an input record is waiting, at most `milliseconds`.
    BOOL (*wait_input)(HANDLE, DWORD milliseconds);
    BOOL (*peek_input)(HANDLE, INPUT_RECORD*, DWORD* count);
    BOOL (*flush_input)(HANDLE);
};

// The calls in use; the real console's unless a test has put others here.
ConsoleCalls& console_calls();
const ConsoleCalls& real_console_calls();

// The bytes a terminal would send for a key event, as the line editor reads
// them; empty for a key that means nothing to it, and for a key let go.
std::string key_bytes(const KEY_EVENT_RECORD& key, UINT code_page);

// The console attribute of a console colour (0 to 15, plus 16 to blink): the
// PC colour numbers are the console's own foreground bits, on black.
WORD colour_attribute(int colour);

// Forgets what the layer has learned about the consoles, for a test's fresh
// start.
void forget_consoles();

} // namespace vek::terminal::win32
