// The Windows console under the console layer: character attributes for the
// colours, the console's cursor for the line editor's moves, key events for
// the keyboard, and the modes given back at exit.
#include "terminal.h"

#include "console_win32.h"
#include "win32_text.h"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <io.h>

namespace vek::terminal {
namespace win32 {
namespace {

BOOL real_write(HANDLE h, const wchar_t* text, DWORD size) {
    DWORD written = 0;
    return WriteConsoleW(h, text, size, &written, nullptr);
}

BOOL real_fill(HANDLE h, WORD attribute, DWORD cells, COORD from) {
    DWORD done = 0;
    return FillConsoleOutputCharacterW(h, L' ', cells, from, &done) &&
           FillConsoleOutputAttribute(h, attribute, cells, from, &done);
}

BOOL real_read_input(HANDLE h, INPUT_RECORD* record) {
    DWORD got = 0;
    return ReadConsoleInputW(h, record, 1, &got) && got == 1;
}

BOOL real_wait_input(HANDLE h, DWORD milliseconds) {
    return WaitForSingleObject(h, milliseconds) == WAIT_OBJECT_0;
}

BOOL real_peek_input(HANDLE h, INPUT_RECORD* record, DWORD* count) {
    return PeekConsoleInputW(h, record, 1, count);
}

const ConsoleCalls real_calls = {
    GetConsoleMode,
    SetConsoleMode,
    real_write,
    SetConsoleTextAttribute,
    GetConsoleScreenBufferInfo,
    SetConsoleCursorPosition,
    real_fill,
    real_read_input,
    real_wait_input,
    real_peek_input,
    FlushConsoleInputBuffer,
};

ConsoleCalls calls_in_use = real_calls;

} // namespace

ConsoleCalls& console_calls() {
    return calls_in_use;
}

const ConsoleCalls& real_console_calls() {
    return real_calls;
}

WORD colour_attribute(int colour) {
    return static_cast<WORD>(colour % 16);
}

std::string key_bytes(const KEY_EVENT_RECORD& key, UINT code_page) {
    if (!key.bKeyDown)
        return {};
    std::string one;
    switch (key.wVirtualKeyCode) {
    case VK_INSERT:
        one = "\x1b[2~";
        break;
    case VK_DELETE:
        one = "\x1b[3~";
        break;
    case VK_LEFT:
        one = "\x1b[D";
        break;
    case VK_RIGHT:
        one = "\x1b[C";
        break;
    case VK_HOME:
        one = "\x1b[H";
        break;
    case VK_END:
        one = "\x1b[F";
        break;
    case VK_BACK:
        one = "\x7f";
        break;
    case VK_RETURN:
        one = "\r";
        break;
    case VK_ESCAPE:
        one = "\x1b";
        break;
    default:
        if (key.uChar.UnicodeChar == 0)
            return {};
        one = vek::win32::narrow(std::wstring_view(&key.uChar.UnicodeChar, 1), code_page);
        // An Esc typed as a character would start a key's sequence.
        if (one == "\x1b")
            one.clear();
    }
    std::string bytes;
    for (WORD i = 0; i < (key.wRepeatCount ? key.wRepeatCount : 1); ++i)
        bytes += one;
    return bytes;
}

} // namespace win32

namespace {

using win32::console_calls;

// What the layer keeps of the consoles it changes, to give them back.
struct Saved {
    int output_fd = -1;
    WORD output_attribute = 7;
    DWORD output_mode = 0;
    bool output_mode_known = false;
    bool blink_tried = false;
    bool blink_shown = false; // the console takes SGR blinking
    int raw_fd = -1;
    DWORD input_mode = 0;
    std::deque<char> keys; // bytes of a key read but not yet taken
    bool handlers_installed = false;
};
Saved saved;

// Shared with the console's event handler, which Windows runs on a thread
// of its own.
volatile LONG break_seen = 0;
std::atomic<HANDLE> reading_thread{nullptr};

HANDLE handle_of(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

bool is_console(HANDLE h) {
    DWORD mode;
    return h != INVALID_HANDLE_VALUE && console_calls().get_mode(h, &mode);
}

void give_back() {
    if (saved.output_fd >= 0) {
        HANDLE h = handle_of(saved.output_fd);
        if (saved.blink_shown)
            console_calls().write(h, L"\x1b[25m", 5);
        console_calls().set_attribute(h, saved.output_attribute);
        if (saved.output_mode_known)
            console_calls().set_mode(h, saved.output_mode);
    }
    if (saved.raw_fd >= 0)
        console_calls().set_mode(handle_of(saved.raw_fd), saved.input_mode);
}

// Ctrl+C while redirected input is read breaks the read off; any other end
// from outside gives the console back first.
BOOL WINAPI on_console_event(DWORD event) {
    HANDLE reader = reading_thread.load();
    if (event == CTRL_C_EVENT && reader) {
        InterlockedExchange(&break_seen, 1);
        CancelSynchronousIo(reader);
        return TRUE;
    }
    give_back();
    return FALSE;
}

void install_handlers() {
    if (saved.handlers_installed)
        return;
    saved.handlers_installed = true;
    std::atexit(give_back);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void write_file(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
            written == 0)
            return;
        bytes.remove_prefix(written);
    }
}

void write_console_text(HANDLE h, std::string_view text) {
    if (text.empty())
        return;
    std::wstring wide = vek::win32::widen(text, GetConsoleOutputCP());
    console_calls().write(h, wide.data(), static_cast<DWORD>(wide.size()));
}

// ESC [ n A/B/C/D, as the line editor sends them, moves the console's cursor.
void move_cursor(HANDLE h, int count, char direction) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!console_calls().get_info(h, &info))
        return;
    COORD at = info.dwCursorPosition;
    if (direction == 'A')
        at.Y = static_cast<SHORT>(at.Y > count ? at.Y - count : 0);
    else if (direction == 'B')
        at.Y = static_cast<SHORT>(at.Y + count);
    else if (direction == 'C')
        at.X = static_cast<SHORT>(at.X + count);
    else if (direction == 'D')
        at.X = static_cast<SHORT>(at.X > count ? at.X - count : 0);
    console_calls().set_cursor(h, at);
}

void write_console(HANDLE h, std::string_view bytes) {
    size_t text_start = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\x1b' || i + 1 >= bytes.size() || bytes[i + 1] != '[')
            continue;
        size_t end = i + 2;
        int count = 0;
        bool digits = false;
        while (end < bytes.size() && bytes[end] >= '0' && bytes[end] <= '9') {
            count = count * 10 + (bytes[end] - '0');
            digits = true;
            ++end;
        }
        if (end >= bytes.size() ||
            std::string_view("ABCD").find(bytes[end]) == std::string_view::npos)
            continue;
        write_console_text(h, bytes.substr(text_start, i - text_start));
        move_cursor(h, digits ? count : 1, bytes[end]);
        text_start = end + 1;
        i = end;
    }
    write_console_text(h, bytes.substr(text_start));
}

// A key event's bytes into the queue; false when the record was no key.
bool queue_key(const INPUT_RECORD& record) {
    if (record.EventType != KEY_EVENT)
        return false;
    std::string bytes = win32::key_bytes(record.Event.KeyEvent, GetConsoleCP());
    saved.keys.insert(saved.keys.end(), bytes.begin(), bytes.end());
    return !bytes.empty();
}

} // namespace

namespace win32 {

void forget_consoles() {
    saved = Saved{};
}

} // namespace win32

bool is_terminal(int fd) {
    return is_console(handle_of(fd));
}

// The journal is Linux's: no Windows stream is ever taken for it.
std::optional<StreamIdentity> stream_identity(int) {
    return std::nullopt;
}

void write(int fd, std::string_view bytes) {
    HANDLE h = handle_of(fd);
    if (is_console(h))
        write_console(h, bytes);
    else
        write_file(h, bytes);
}

void show_colour(int fd, int colour) {
    HANDLE h = handle_of(fd);
    console_calls().set_attribute(h, win32::colour_attribute(colour));
    // The console blinks only where it reads the terminal sequences for it.
    if (colour >= 16 && !saved.blink_tried) {
        saved.blink_tried = true;
        DWORD mode;
        saved.blink_shown = console_calls().get_mode(h, &mode) &&
                            console_calls().set_mode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
    if (saved.blink_shown)
        console_calls().write(h, colour >= 16 ? L"\x1b[5m" : L"\x1b[25m", colour >= 16 ? 4 : 5);
}

void clear(int fd) {
    HANDLE h = handle_of(fd);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!console_calls().get_info(h, &info))
        return;
    DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
    console_calls().fill(h, info.wAttributes, cells, COORD{0, 0});
    console_calls().set_cursor(h, COORD{0, 0});
}

void reset_colours(int fd) {
    HANDLE h = handle_of(fd);
    if (saved.blink_shown)
        console_calls().write(h, L"\x1b[25m", 5);
    console_calls().set_attribute(h, saved.output_fd == fd ? saved.output_attribute : 7);
}

void ring_bell(int fd) {
    write(fd, "\a");
}

void reset_at_exit(int fd) {
    if (saved.output_fd >= 0)
        return;
    HANDLE h = handle_of(fd);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (console_calls().get_info(h, &info))
        saved.output_attribute = info.wAttributes;
    saved.output_mode_known = console_calls().get_mode(h, &saved.output_mode);
    saved.output_fd = fd;
    install_handlers();
    // The console layer breaks its lines at column 80 itself: a character in
    // a row's last column leaves the cursor there, as on a terminal, instead
    // of the console moving it on and the layer's line end adding a row.
    if (saved.output_mode_known)
        console_calls().set_mode(h, saved.output_mode &
                                        ~static_cast<DWORD>(ENABLE_WRAP_AT_EOL_OUTPUT));
}

void reset_now() {
    give_back();
}

bool enter_raw_mode(int fd) {
    if (saved.raw_fd >= 0)
        return saved.raw_fd == fd;
    HANDLE h = handle_of(fd);
    DWORD mode;
    if (!console_calls().get_mode(h, &mode))
        return false;
    saved.input_mode = mode;
    install_handlers();
    saved.raw_fd = fd;
    // Without processed input Ctrl+C comes as a key, not as an end.
    DWORD raw =
        mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
    if (!console_calls().set_mode(h, raw)) {
        saved.raw_fd = -1;
        return false;
    }
    return true;
}

void leave_raw_mode() {
    if (saved.raw_fd < 0)
        return;
    console_calls().set_mode(handle_of(saved.raw_fd), saved.input_mode);
    saved.raw_fd = -1;
}

std::optional<char> read_key_byte(int fd) {
    HANDLE h = handle_of(fd);
    while (saved.keys.empty()) {
        INPUT_RECORD record;
        if (!console_calls().read_input(h, &record))
            return std::nullopt;
        queue_key(record);
    }
    char byte = saved.keys.front();
    saved.keys.pop_front();
    return byte;
}

bool wait_for_input(int fd, std::chrono::milliseconds timeout) {
    HANDLE h = handle_of(fd);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (!saved.keys.empty())
            return true;
        // Events that are no key (focus, mouse, a key let go) are taken out
        // of the way, so that the wait sees the next key.
        INPUT_RECORD record;
        DWORD count = 0;
        while (console_calls().peek_input(h, &record, &count) && count > 0) {
            console_calls().read_input(h, &record);
            if (queue_key(record))
                return true;
        }
        DWORD wait = INFINITE;
        if (timeout.count() >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            wait = static_cast<DWORD>(left.count());
        }
        if (!console_calls().wait_input(h, wait))
            return false;
    }
}

void discard_input(int fd) {
    saved.keys.clear();
    console_calls().flush_input(handle_of(fd));
}

InputRead read_input(int fd, char* buffer, std::size_t capacity) {
    HANDLE h = handle_of(fd);
    InterlockedExchange(&break_seen, 0);
    HANDLE thread = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    reading_thread = thread;
    install_handlers();
    DWORD got = 0;
    BOOL ok = ReadFile(h, buffer, static_cast<DWORD>(capacity), &got, nullptr);
    reading_thread = nullptr;
    if (thread)
        CloseHandle(thread);
    if (InterlockedCompareExchange(&break_seen, 0, 0))
        return InputRead{0, true};
    return InputRead{ok ? static_cast<std::size_t>(got) : 0, false};
}

} // namespace vek::terminal
