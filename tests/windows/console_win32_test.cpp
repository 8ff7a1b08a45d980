// The console on Windows, through a recording console in place of the real
// one: wine's console is not byte-exact, so what the programs ask of the
// console is checked call by call.
#include "console.h"
#include "console_win32.h"
#include "dos_error.h"
#include "terminal.h"
#include "tone.h"

#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <string>
#include <thread>
#include <vector>

using namespace vek;
using namespace vek::terminal::win32;

namespace {

// The blue background puts this above 15, the highest attribute set_colour() gives here, so the
// giving back of 0x1e in a list of calls cannot be mistaken for a colour a test set.
constexpr WORD found_attribute = 0x1e; // yellow on blue, as an operator left it
// These are just the three flags that reading a reply takes away, so the raw keyboard mode comes
// out as 0.
constexpr DWORD found_input_mode = ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT;
// Wrapping is on here and off in the taken mode, so a test can tell whether the mode found has
// come back.
constexpr DWORD found_output_mode = ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT;
// The console layer wraps its lines itself.
constexpr DWORD taken_output_mode = ENABLE_PROCESSED_OUTPUT;

// What recording_calls notes when a Console takes the screen; the expected lists of calls below
// begin with it.
std::string taken_screen_mode() {
    return "screen mode " + std::to_string(taken_output_mode);
}

// One console, both screen and keyboard, that notes every call made of it.
struct RecordedConsole {
    std::vector<std::string> calls;
    // The front is the next key. An empty queue makes a read fail instead of wait, so a test has
    // to queue its keys before it reads.
    std::deque<INPUT_RECORD> keys;
    // While false, setting the escape-sequence flag on the screen fails, as on a console that
    // knows no escapes.
    bool takes_blinking = false;
    WORD attribute = found_attribute;
    DWORD input_mode = found_input_mode;
    DWORD output_mode = found_output_mode;
    // Follows both the text written and the cursor calls. Nothing wraps it at column 80.
    COORD cursor{0, 0};

    // "text a" followed by "text b" is kept as "text ab", so the expected lists do not depend on
    // how the console splits its writes. Another call in between keeps two texts apart, which is
    // how the order of text and attributes can be checked.
    void note(const std::string& call) {
        // Text written piece by piece reads as one write.
        if (call.rfind("text ", 0) == 0 && !calls.empty() && calls.back().rfind("text ", 0) == 0)
            calls.back() += call.substr(5);
        else
            calls.push_back(call);
    }
};
// The lambdas of recording_calls capture nothing, so they reach the current test's record and
// handles through these globals. SetUp() fills them in before it installs the calls.
RecordedConsole* recorded = nullptr;
HANDLE screen = nullptr;
HANDLE keyboard = nullptr;

// Keeps the low byte of each wide character, which is right for ASCII only. The size counts
// characters, and the text needs no null at its end.
std::string narrow_ascii(const wchar_t* text, DWORD size) {
    std::string bytes;
    for (DWORD i = 0; i < size; ++i)
        bytes += static_cast<char>(text[i]);
    return bytes;
}

// The entries are matched to the members of ConsoleCalls by position. Setting a mode and waiting
// for a key have the same signature, so exchanging those two would still compile.
const ConsoleCalls recording_calls = {
    [](HANDLE h, DWORD* mode) -> BOOL {
        if (h == screen)
            *mode = recorded->output_mode;
        else if (h == keyboard)
            *mode = recorded->input_mode;
        else
            return FALSE;
        return TRUE;
    },
    [](HANDLE h, DWORD mode) -> BOOL {
        // The refusal comes before the note, so a failed attempt leaves neither a call in the list
        // nor a changed mode.
        if (h == screen && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) && !recorded->takes_blinking)
            return FALSE;
        recorded->note((h == screen ? "screen mode " : "keyboard mode ") + std::to_string(mode));
        (h == screen ? recorded->output_mode : recorded->input_mode) = mode;
        return TRUE;
    },
    [](HANDLE, const wchar_t* text, DWORD size) -> BOOL {
        std::string bytes = narrow_ascii(text, size);
        recorded->note("text " + bytes);
        // The text "? abc" ends in column 5; two backspaces take it to 3, and "Xbc" to 6. A line
        // feed keeps the column, so a new line needs its carriage return too.
        for (char c : bytes) {
            if (c == '\r')
                recorded->cursor.X = 0;
            else if (c == '\n')
                ++recorded->cursor.Y;
            else if (c == '\b')
                --recorded->cursor.X;
            else if (c != '\a' && c != '\x1b')
                ++recorded->cursor.X;
        }
        return TRUE;
    },
    [](HANDLE, WORD attribute) -> BOOL {
        recorded->attribute = attribute;
        recorded->note("attribute " + std::to_string(attribute));
        return TRUE;
    },
    [](HANDLE h, CONSOLE_SCREEN_BUFFER_INFO* info) -> BOOL {
        if (h != screen)
            return FALSE;
        *info = {};
        // 80 x 25 makes the 2000 cells that the clear-screen test expects to be filled. The fields
        // not set here, the window among them, stay zero.
        info->dwSize = COORD{80, 25};
        info->dwCursorPosition = recorded->cursor;
        info->wAttributes = recorded->attribute;
        return TRUE;
    },
    [](HANDLE, COORD at) -> BOOL {
        recorded->cursor = at;
        recorded->note("cursor " + std::to_string(at.X) + "," + std::to_string(at.Y));
        return TRUE;
    },
    [](HANDLE, WORD attribute, DWORD cells, COORD from) -> BOOL {
        // Filling leaves the cursor where it is, so going home has to show up as a call of its
        // own.
        recorded->note("fill " + std::to_string(attribute) + " " + std::to_string(cells) +
                       " from " + std::to_string(from.X) + "," + std::to_string(from.Y));
        return TRUE;
    },
    [](HANDLE, INPUT_RECORD* record) -> BOOL {
        if (recorded->keys.empty())
            return FALSE;
        *record = recorded->keys.front();
        recorded->keys.pop_front();
        return TRUE;
    },
    [](HANDLE, DWORD) -> BOOL { return !recorded->keys.empty(); },
    [](HANDLE, INPUT_RECORD* record, DWORD* count) -> BOOL {
        *count = recorded->keys.empty() ? 0 : 1;
        // Peeking leaves the key in the queue. An empty queue is still a success, with a count of
        // 0, unlike the read above, which fails.
        if (*count)
            *record = recorded->keys.front();
        return TRUE;
    },
    [](HANDLE) -> BOOL {
        recorded->keys.clear();
        return TRUE;
    },
};

// The repeat count has to be set: the record starts zeroed, and key_bytes() gives a key's bytes as
// many times as it says. With `down` false this is a release, which gives no bytes.
INPUT_RECORD key(WORD virtual_key, wchar_t character = 0, bool down = true) {
    INPUT_RECORD record{};
    record.EventType = KEY_EVENT;
    record.Event.KeyEvent.bKeyDown = down;
    record.Event.KeyEvent.wRepeatCount = 1;
    record.Event.KeyEvent.wVirtualKeyCode = virtual_key;
    record.Event.KeyEvent.uChar.UnicodeChar = character;
    return record;
}

INPUT_RECORD typed(char c) {
    return key(0, static_cast<wchar_t>(c));
}

// A console on the recording back end, for one test.
class ConsoleOnRecording : public ::testing::Test {
  protected:
    void SetUp() override {
        recorded = &record_;
        forget_consoles();
        // Two real handles stand for the console's screen and keyboard.
        screen_fd_ = _open("NUL", _O_WRONLY | _O_BINARY);
        // NUL is opened a second time so that the keyboard has a handle of its own; the calls tell
        // screen from keyboard by comparing handles.
        keyboard_fd_ = _open("NUL", _O_RDONLY | _O_BINARY);
        ASSERT_GE(screen_fd_, 0);
        ASSERT_GE(keyboard_fd_, 0);
        screen = reinterpret_cast<HANDLE>(_get_osfhandle(screen_fd_));
        keyboard = reinterpret_cast<HANDLE>(_get_osfhandle(keyboard_fd_));
        // Installed last, when the record and both handles are in place.
        console_calls() = recording_calls;
    }
    // The real calls come back before the handles are closed and `recorded` is cleared, as a
    // recording call made after that would go through a null pointer.
    void TearDown() override {
        console_calls() = real_console_calls();
        forget_consoles();
        _close(screen_fd_);
        _close(keyboard_fd_);
        recorded = nullptr;
    }
    // The two flags say that the descriptors are a console, though NUL is behind them; the
    // redirected output test passes false instead.
    ConsoleStreams streams() const { return ConsoleStreams{screen_fd_, true, keyboard_fd_, true}; }

    RecordedConsole record_;
    SilentTone tones_;
    int screen_fd_ = -1;
    int keyboard_fd_ = -1;
};

} // namespace

// Colours 16 to 31 are the blinking forms of 0 to 15. Without blinking they fall back to the plain
// colour: 20 gives attribute 4, as 4 does.
TEST_F(ConsoleOnRecording, ColoursAreTheConsolesOwnAttributesOnBlack) {
    {
        // The inner scope ends the Console before the calls are compared, since its end is what
        // gives the attributes back.
        Console console(streams(), tones_);
        for (int colour = 0; colour < 32; ++colour)
            console.set_colour(colour);
    }
    std::vector<std::string> expected = {taken_screen_mode()};
    for (int colour = 0; colour < 32; ++colour)
        expected.push_back("attribute " + std::to_string(colour % 16));
    // The console found takes no blinking: no escape reaches it, and the
    // operator's attributes come back at the end.
    expected.push_back("attribute " + std::to_string(found_attribute));
    EXPECT_EQ(record_.calls, expected);
}

TEST_F(ConsoleOnRecording, BlinkingWhereTheConsoleShowsIt) {
    record_.takes_blinking = true;
    {
        Console console(streams(), tones_);
        console.set_colour(28); // light red, blinking
        console.write_text("!");
        console.set_colour(7);
    }
    // Colour 28 is 16 + 12: attribute 12, and blinking by escape. The escape mode is switched on
    // only when a blinking colour first needs it. The escape and the "!" stand in one entry
    // because note() joins them.
    const std::vector<std::string> expected = {
        taken_screen_mode(),
        "attribute 12",
        "screen mode " + std::to_string(taken_output_mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING),
        "text \x1b[5m!",
        "attribute 7",
        // The second is the giving back: blinking off, then the attributes found.
        "text \x1b[25m\x1b[25m",
        "attribute " + std::to_string(found_attribute),
    };
    EXPECT_EQ(record_.calls, expected);
}

TEST_F(ConsoleOnRecording, ClearScreenFillsInTheCurrentColourAndGoesHome) {
    {
        Console console(streams(), tones_);
        console.set_colour(14);
        console.write_text("abc");
        console.clear_screen();
        console.write_line("x");
    }
    // The colour is set again before the fill, and the 14 in the fill is that same colour, so the
    // cleared cells match the text that follows.
    const std::vector<std::string> expected = {
        taken_screen_mode(),
        "attribute 14",
        "text abc",
        "attribute 14",
        "fill 14 2000 from 0,0",
        "cursor 0,0",
        "text x\r\n",
        "attribute " + std::to_string(found_attribute),
    };
    EXPECT_EQ(record_.calls, expected);
}

TEST_F(ConsoleOnRecording, TheConsoleIsGivenBackAsItWasFound) {
    record_.takes_blinking = true;
    record_.keys.push_back(typed('a'));
    // This Console stays alive through the checks, so what they see restored is the work of
    // reset_now() and not of the destructor.
    Console console(streams(), tones_);
    // A blinking colour (16 + 14), so that the escape flag too is on and has to be taken back.
    console.set_colour(30);
    console.use_keyboard();
    EXPECT_EQ(record_.output_mode, taken_output_mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    // What runs at exit, and when Ctrl+C or a closed window ends the program.
    terminal::reset_now();
    EXPECT_EQ(record_.output_mode, found_output_mode);
    EXPECT_EQ(record_.input_mode, found_input_mode);
    EXPECT_EQ(record_.attribute, found_attribute);
}

TEST_F(ConsoleOnRecording, KeysAreTheLineEditorsKeys) {
    struct Case {
        INPUT_RECORD key;
        std::string bytes;
    };
    INPUT_RECORD repeated = typed('z');
    repeated.Event.KeyEvent.wRepeatCount = 3;
    // Keys without a character become escape sequences, and Backspace's 8 becomes 0x7f. Shift, F1
    // and the release of a key give nothing, so the editor never sees them.
    const std::vector<Case> cases = {
        {key(VK_INSERT), "\x1b[2~"}, {key(VK_DELETE), "\x1b[3~"}, {key(VK_LEFT), "\x1b[D"},
        {key(VK_RIGHT), "\x1b[C"},   {key(VK_HOME), "\x1b[H"},    {key(VK_END), "\x1b[F"},
        {key(VK_BACK, 8), "\x7f"},   {key(VK_RETURN, 13), "\r"},  {key(VK_ESCAPE, 27), "\x1b"},
        {key('C', 3), "\x03"},       {typed('a'), "a"},           {repeated, "zzz"},
        {key(VK_SHIFT), ""},         {key('A', 'a', false), ""},  {key(VK_F1), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(key_bytes(c.key.Event.KeyEvent, 437), c.bytes);
    }
}

TEST_F(ConsoleOnRecording, ReplyIsEditedWithKeysAndTheModesComeBack) {
    for (char c : std::string("abc"))
        record_.keys.push_back(typed(c));
    // Two moves left put the cursor after the "a"; with Insert pressed, X goes in there and makes
    // "aXbc". The release of A changes nothing. End and Backspace then drop the "c".
    for (INPUT_RECORD k : {key(VK_LEFT), key(VK_LEFT), key(VK_INSERT), typed('X'),
                           key('A', 'a', false), key(VK_END), key(VK_BACK, 8), key(VK_RETURN, 13)})
        record_.keys.push_back(k);
    std::string reply;
    {
        Console console(streams(), tones_);
        reply = console.read_reply("? ");
        // This comes to 0. The keyboard is still raw after read_reply() has returned; the mode
        // found comes back when the Console ends.
        EXPECT_EQ(record_.input_mode,
                  found_input_mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                                                         ENABLE_PROCESSED_INPUT));
    }
    EXPECT_EQ(reply, "aXb");
    EXPECT_EQ(record_.input_mode, found_input_mode);
    // The keyboard is taken raw for the reply and given back after it.
    // Backspace and line ends the console moves by itself; longer moves
    // become cursor positions.
    const std::vector<std::string> expected = {
        taken_screen_mode(),
        "text ? ",
        "keyboard mode 0",
        "text abc\b\bXbc",
        "cursor 4,0",
        "cursor 6,0",
        "text \b \b\r\n",
        "keyboard mode " + std::to_string(found_input_mode),
        "attribute " + std::to_string(found_attribute),
    };
    // After "Xbc" the cursor is in column 6 and belongs after the X, in column 4; End takes it
    // back to 6. These are the two cursor calls.
    EXPECT_EQ(record_.calls, expected);
    EXPECT_EQ(record_.cursor.Y, 1); // the line end after the reply
}

TEST_F(ConsoleOnRecording, CtrlCIsAKeyThatBreaksTheReplyOff) {
    record_.keys.push_back(typed('a'));
    record_.keys.push_back(key('C', 3));
    Console console(streams(), tones_);
    EXPECT_THROW(console.read_reply("? "), ReplyBroken);
    // Two columns for the prompt and one for the "a": breaking off writes no line end.
    EXPECT_EQ(console.column(), 3);
}

TEST_F(ConsoleOnRecording, EndOfKeyboardInputIsInputPastEnd) {
    // After this one key the queue is empty and the next read fails, which is the end of input
    // meant here.
    record_.keys.push_back(typed('a'));
    Console console(streams(), tones_);
    try {
        console.read_reply("? ");
        FAIL() << "no error";
    } catch (const DosError& error) {
        EXPECT_EQ(error.code(), DosErrorCode::input_past_end);
    }
}

TEST(RedirectedOutputOnWindows, BinaryWithCrLfOnceAndNoEscapeOrBell) {
    char name[MAX_PATH];
    // With 0 as its number the call also creates the file, so the open below needs no _O_CREAT.
    ASSERT_GT(GetTempFileNameA(".", "vek", 0, name), 0u);
    // In text mode the runtime would put another CR before each LF, and the count of line ends
    // would be wrong.
    int fd = _open(name, _O_WRONLY | _O_BINARY | _O_TRUNC);
    ASSERT_GE(fd, 0);
    {
        SilentTone tones;
        Console console(ConsoleStreams{fd, false, 0, false}, tones);
        console.clear_screen();
        console.set_colour(21);
        console.write_number_line(1234);
        console.beep();
        // Five characters more than a line of 80, so the text is broken once even in a file.
        console.write_line(std::string(85, 'x'));
    }
    _close(fd);
    // Binary again, or reading would turn CR LF into LF and hide what is being checked.
    FILE* file = fopen(name, "rb");
    ASSERT_NE(file, nullptr);
    std::string bytes;
    for (int c; (c = fgetc(file)) != EOF;)
        bytes += static_cast<char>(c);
    fclose(file);
    DeleteFileA(name);
    EXPECT_EQ(bytes, " 1234 \r\n" + std::string(80, 'x') + "\r\n" + std::string(5, 'x') + "\r\n");
}

TEST(RedirectedInputOnWindows, CtrlCOnTheConsoleBreaksAWaitingRead) {
    // Ctrl+C comes from the console, which a program started on a terminal
    // has; ctest runs this case once more on one. The input is a pipe that
    // brings no byte until the test writes one.
    AllocConsole();
    // CONOUT$ opens the console itself even when standard output is redirected, as it may be under
    // ctest.
    HANDLE screen = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    bool console = screen != INVALID_HANDLE_VALUE && GetConsoleMode(screen, &mode);
    if (screen != INVALID_HANDLE_VALUE)
        CloseHandle(screen);
    // Where the environment promises a console, its absence is a failure; a skip would hide that
    // the case never ran.
    if (!console) {
        if (std::getenv("VEK_TEST_ON_CONSOLE"))
            FAIL() << "no console on the terminal";
        GTEST_SKIP() << "no console here";
    }
    HANDLE read_end, write_end;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
    // From here the descriptor owns the read end: _close(fd) closes it, and it must not be closed
    // by its handle as well.
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(read_end), _O_RDONLY | _O_BINARY);
    ASSERT_GE(fd, 0);
    // Manual reset and not yet set: once set it stays so, even if the presser comes to wait on it
    // later.
    HANDLE read_ended = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread presser([write_end, read_ended] {
        // Gives the main thread time to be waiting in the read when Ctrl+C comes.
        Sleep(300);
        // Group 0 sends Ctrl+C to every process on this console, not to this one alone.
        GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        // Should the break not come, the read still ends, and the test fails.
        WaitForSingleObject(read_ended, 5000);
        DWORD written = 0;
        WriteFile(write_end, "late", 4, &written, nullptr);
    });
    char buffer[16];
    terminal::InputRead got = terminal::read_input(fd, buffer, sizeof buffer);
    // Lets the presser write at once instead of after its five seconds.
    SetEvent(read_ended);
    EXPECT_TRUE(got.broken);
    EXPECT_EQ(got.size, 0u);
    // Joining first means that "late" is in the pipe before the second read, and that the presser
    // is done with both handles before they are closed.
    presser.join();
    // The program goes on: a later read gets what came.
    got = terminal::read_input(fd, buffer, sizeof buffer);
    EXPECT_FALSE(got.broken);
    EXPECT_EQ(std::string(buffer, got.size), "late");
    _close(fd);
    CloseHandle(write_end);
    CloseHandle(read_ended);
}
