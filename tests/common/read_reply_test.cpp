/*
 * Runs a small probe program and compares both the bytes it puts out and the replies it appends to
 * a file. One group of tests drives it through a PtySession, sending keys and matching the screen,
 * cursor movements included; the other gives it redirected input, where nothing is edited or
 * shown. The terminal tests wait for a prompt before they type, so that the keys meet a program
 * ready to read them, and end with Ctrl+C, which the probe reports as *Break*.
 */
#include "pty_session.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace vek::test;

namespace {

std::string probe_program() {
    return test_program("reply_probe");
}

// The console resets the colours when it goes, and the exit guard once more.
const std::string reset = "\x1b[0m\x1b[0m";

struct EditCase {
    std::string name;
    std::string keys;  // up to and including Enter
    std::string shown; // what the screen receives between the prompt and the line end
    std::string reply;
};

} // namespace

TEST(ReadReplyOnTerminal, EditingKeysShowExactlyTheirBytes) {
    const std::string home = "\x1b[H", end = "\x1b[F", left = "\x1b[D", right = "\x1b[C";
    const std::string ins = "\x1b[2~", del = "\x1b[3~";
    // In the expected bytes ESC [ n D goes n columns left and ESC [ n C goes right. With Ins on, X
    // is followed by the abc behind it and three columns back, then the same for Y. Enter first
    // takes the cursor to the end of the line, hence the closing ESC [ 3 C.
    const std::vector<EditCase> cases = {
        {"typing", "abc\r", "abc", "abc"},
        {"overwrite after Home", "abcd" + home + "XY\r", "abcd\x1b[4DXY\x1b[2C", "XYcd"},
        {"overwrite after Left", "abc" + left + left + "Z\r", "abc\b\bZ\x1b[C", "aZc"},
        {"Ins inserts", "abc" + home + ins + "XY\r", "abc\x1b[3DXabc\x1b[3DYabc\x1b[3D\x1b[3C",
         "XYabc"},
        {"Ins again overwrites", "abc" + home + ins + ins + "X\r", "abc\x1b[3DX\x1b[2C", "Xbc"},
        {"Esc then a key",
         "abc\x1b"
         "de\r",
         "abc\x1b[3D   \x1b[3Dde", "de"},
        {"Backspace", "abc\x7f\x7fx\r", "abc\b \b\b \bx", "ax"},
        {"Ctrl+H is Backspace", "ab\bc\r", "ab\b \bc", "ac"},
        {"Backspace at the start",
         "\x7f"
         "a\r",
         "a", "a"},
        {"Delete", "abc" + home + del + "\r", "abc\x1b[3Dbc \x1b[3D\x1b[2C", "bc"},
        {"End", "abc" + home + end + "Z\r", "abc\x1b[3D\x1b[3CZ", "abcZ"},
        {"Right stops at the end", "ab" + right + "\r", "ab", "ab"},
        {"Left stops at the start", "a" + left + left + "b\r", "a\bb", "b"},
        {"tab kept, shown as a blank", "a\tb\r", "a b", "a\tb"},
        {"reply rules apply", "  x  \r", "  x  ", "x"},
    };
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        PtySession session(probe_program(), {dir / "replies"});
        ASSERT_TRUE(session.wait_for("? "));
        session.send(c.keys);
        ASSERT_TRUE(session.wait_for("? "));
        session.send("\x03");
        EXPECT_EQ(session.finish(), 0);
        EXPECT_EQ(session.screen(), "? " + c.shown + "\r\n? *Break*" + reset);
        EXPECT_EQ(read_file(dir / "replies"), c.reply + "\n");
    }
}

TEST(ReadReplyOnTerminal, LoneEscEmptiesTheLine) {
    ScratchDir dir;
    PtySession session(probe_program(), {dir / "replies"});
    ASSERT_TRUE(session.wait_for("? "));
    session.send("abc");
    ASSERT_TRUE(session.wait_for("abc"));
    // ESC is also the first byte of the sequences for Home, Del and the arrows. Nothing more is
    // sent until the line is seen erased, so the program has to recognise the lone key without a
    // further byte to go by.
    session.send("\x1b");
    ASSERT_TRUE(session.wait_for("\x1b[3D   \x1b[3D"));
    session.send("de\r\x03");
    EXPECT_EQ(session.finish(), 0);
    EXPECT_EQ(session.screen(), "? abc\x1b[3D   \x1b[3Dde\r\n? *Break*" + reset);
    EXPECT_EQ(read_file(dir / "replies"), "de\n");
}

TEST(ReadReplyOnTerminal, LineHolds255CharactersAndRingsForMore) {
    ScratchDir dir;
    PtySession session(probe_program(), {dir / "replies"});
    ASSERT_TRUE(session.wait_for("? "));
    // Five more than the line holds: they are dropped with one bell each, and 78 + 80 + 80 + 17
    // makes up the 255 that stay.
    session.send(std::string(260, 'x') + "\r");
    ASSERT_TRUE(session.wait_for("\r\n? "));
    session.send("\x03");
    EXPECT_EQ(session.finish(), 0);
    // The prompt takes two columns, so the line wraps after 78, 80 and 80.
    std::string shown = "? " + std::string(78, 'x') + "\r\n" + std::string(80, 'x') + "\r\n" +
                        std::string(80, 'x') + "\r\n" + std::string(17, 'x') + "\a\a\a\a\a";
    EXPECT_EQ(session.screen(), shown + "\r\n? *Break*" + reset);
    EXPECT_EQ(read_file(dir / "replies"), std::string(255, 'x') + "\n");
}

TEST(ReadReplyOnTerminal, EditingAcrossTheRowEnd) {
    ScratchDir dir;
    PtySession session(probe_program(), {dir / "replies"});
    ASSERT_TRUE(session.wait_for("? "));
    // 80 characters fill the prompt's row and two columns of the next; Home
    // goes back up, and an insert there moves the text across the row end.
    session.send(std::string(80, 'a') + "\x1b[H\x1b[2~b\r");
    ASSERT_TRUE(session.wait_for("\r\n? "));
    session.send("\x03");
    EXPECT_EQ(session.finish(), 0);
    EXPECT_EQ(read_file(dir / "replies"), "b" + std::string(80, 'a') + "\n");
    std::string screen = session.screen();
    // Only the typing before Home is compared byte for byte: two columns of prompt, 78 characters,
    // the line break and the two that wrapped. The redrawing after the insert is left open, and
    // the reply file shows that its result is right.
    EXPECT_EQ(screen.substr(0, 2 + 78 + 2 + 2), "? " + std::string(78, 'a') + "\r\naa");
    EXPECT_EQ(screen.substr(screen.size() - 11 - reset.size()), "\r\n? *Break*" + reset);
}

TEST(ReadReplyOnTerminal, CommaBringsRedoFromStart) {
    ScratchDir dir;
    PtySession session(probe_program(), {dir / "replies"});
    ASSERT_TRUE(session.wait_for("? "));
    session.send("a,b\r");
    ASSERT_TRUE(session.wait_for("Redo from start\r\n? "));
    session.send("ok\r");
    ASSERT_TRUE(session.wait_for("\r\n? "));
    session.send("par\x03");
    EXPECT_EQ(session.finish(), 0);
    EXPECT_EQ(session.screen(), "? a,b\r\n\r\nRedo from start\r\n? ok\r\n? par*Break*" + reset);
    EXPECT_EQ(read_file(dir / "replies"), "ok\n");
}

TEST(ReadReplyRedirected, OneLineEachNotShown) {
    ScratchDir dir;
    std::string long_line(300, 'y');
    // The blank line is a reply, the 300 characters are cut to 255 without a bell, and x,y is
    // asked for again. The last line counts although no line end follows it; the prompt after it
    // is the one that meets the end of the input.
    RunResult result = run(probe_program(), {dir / "replies"},
                           {.input = "first\n  second  \r\n\"a, b\"\n\n" + long_line +
                                     "\nx,y\nagain\nlast without end"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "? \r\n? \r\n? \r\n? \r\n? \r\n? \r\n\r\nRedo from start\r\n? \r\n? "
                          "\r\n? Input past end of file\r\n");
    EXPECT_EQ(read_file(dir / "replies"),
              "first\nsecond\na, b\n\n" + std::string(255, 'y') + "\nagain\nlast without end\n");
}

TEST(ReadReplyRedirected, EmptyInputIsPastEndOfFile) {
    ScratchDir dir;
    RunResult result = run(probe_program(), {dir / "replies"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "? Input past end of file\r\n");
    // The probe opens the file only once it has a reply, so with none there is no file.
    EXPECT_FALSE(exists(dir / "replies"));
}
