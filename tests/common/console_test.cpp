/*
 * Checks the console's argument limits, the layout of its output and the timing of its tones.
 * RedirectedConsole captures what is written, and a RecordingTone handed to it notes each start
 * and stop with its time, so the tests compare gaps with two_ticks. The recorder is declared
 * before the console that uses it and so outlives it.
 */
#include "console.h"
#include "dos_error.h"
#include "recording_tone.h"
#include "redirected_console.h"
#include "test_support.h"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

using namespace vek;
using vek::test::RecordingTone;
using vek::test::RedirectedConsole;
using vek::test::ToneEvent;
using vek::test::two_ticks;

namespace {

// The zero code stands for a call that threw no DosError, so success can be compared like a
// failure. Other exceptions pass through and fail the test.
DosErrorCode error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const DosError& error) {
        return error.code();
    }
    return DosErrorCode{};
}

} // namespace

// The cases sit at the edges: colour 31 is taken and 32 refused, frequency 37 is taken and 36 and
// 32768 refused. A length of 0 is legal, a negative one is not.
TEST(Console, IllegalArgumentsFailTheCall) {
    RedirectedConsole redirected;
    Console& console = redirected.console();
    const DosErrorCode illegal = DosErrorCode::illegal_function_call;
    EXPECT_EQ(error_of([&] { console.set_colour(32); }), illegal);
    EXPECT_EQ(error_of([&] { console.set_colour(-1); }), illegal);
    EXPECT_EQ(error_of([&] { console.tone(36, 1); }), illegal);
    EXPECT_EQ(error_of([&] { console.tone(1, 1); }), illegal);
    EXPECT_EQ(error_of([&] { console.tone(-40, 1); }), illegal);
    EXPECT_EQ(error_of([&] { console.tone(440, -1); }), illegal);
    EXPECT_EQ(error_of([&] { console.tone(32768, 1); }), illegal);
    // The refused colours must leave the old one in place.
    EXPECT_EQ(console.colour(), 7);
    EXPECT_EQ(error_of([&] { console.set_colour(31); }), DosErrorCode{});
    EXPECT_EQ(error_of([&] { console.tone(37, 0); }), DosErrorCode{});
    EXPECT_EQ(std::string(dos_error_message(illegal)), "Illegal function call");
}

// Clearing, colour and beep leave no bytes in the output. A number has a blank or a minus in front
// and a blank behind, so -7 comes out as "-7 ".
TEST(Console, RedirectedOutputHasCrLfAndNoEscapes) {
    RedirectedConsole redirected;
    Console& console = redirected.console();
    console.clear_screen();
    console.set_colour(21);
    console.write_number_line(1234);
    console.write_number_line(0);
    console.write_number_line(-7);
    console.write_number_line(5000000000); // a history file past 2 GiB
    console.beep();
    console.write_text("a");
    console.write_line("b");
    EXPECT_EQ(redirected.output(), " 1234 \r\n 0 \r\n-7 \r\n 5000000000 \r\nab\r\n");
}

// A text is measured as a whole before it is written: 70 + 11 = 81 columns starts a new line,
// while 70 + 10 = 80 stays.
TEST(Console, WrapsAtColumn80) {
    const std::string a70(70, 'a'), b10(10, 'b'), b11(11, 'b'), full(80, 'x');
    struct Case {
        const char* what;
        std::function<void(Console&)> write;
        std::string expected;
    } cases[] = {
        {"a text that does not fit the rest of the line starts a new one",
         [&](Console& c) {
             c.write_text(a70);
             c.write_line(b11);
         },
         a70 + "\r\n" + b11 + "\r\n"},
        {"a text that just fits stays on the line",
         [&](Console& c) {
             c.write_text(a70);
             c.write_line(b10);
         },
         a70 + b10 + "\r\n"},
        {"a text longer than a line wraps at column 80",
         [&](Console& c) { c.write_line(std::string(200, 'c')); },
         std::string(80, 'c') + "\r\n" + std::string(80, 'c') + "\r\n" + std::string(40, 'c') +
             "\r\n"},
        {"a long text after other text starts a new line, then wraps",
         [&](Console& c) {
             c.write_text("ab");
             c.write_line(std::string(100, 'd'));
         },
         "ab\r\n" + std::string(80, 'd') + "\r\n" + std::string(20, 'd') + "\r\n"},
        {"a full line adds no empty line",
         [&](Console& c) {
             // The line end of write_line and the wrap at column 80 must count as one, or an empty
             // line would follow.
             c.write_line(full);
             c.write_line("next");
         },
         full + "\r\nnext\r\n"},
        {"text after a full line goes on the next one",
         [&](Console& c) {
             // Column 80 is already reached, so the "y" brings the line end with it.
             c.write_text(full);
             c.write_text("y");
             c.write_line();
         },
         full + "\r\ny\r\n"},
        {"a number that does not fit starts a new line",
         [&](Console& c) {
             // The number takes 6 columns with its blanks, and 75 + 6 = 81 is one too many.
             c.write_text(std::string(75, 'e'));
             c.write_number_line(1234);
         },
         std::string(75, 'e') + "\r\n 1234 \r\n"},
        {"an empty line", [&](Console& c) { c.write_line(""); }, "\r\n"},
    };
    for (const Case& c : cases) {
        // A new console per case starts again at the first column.
        RedirectedConsole redirected;
        c.write(redirected.console());
        EXPECT_EQ(redirected.output(), c.expected) << c.what;
    }
}

// A call waits for the tone before it, not for its own. Hence the starts lie at least two ticks
// apart, while the fourth tone still sounds after the loop.
TEST(Console, EachToneWaitsForTheOneBeforeAndReturnsAtOnce) {
    RecordingTone tones;
    RedirectedConsole redirected(&tones);
    Console& console = redirected.console();
    const int frequencies[] = {40, 80, 120, 160};
    for (int frequency : frequencies)
        console.tone(frequency, 2.0);
    ASSERT_EQ(tones.events.size(), 4u) << "the last tone still sounds; nothing stopped a tone";
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(tones.events[i].kind, ToneEvent::start);
        EXPECT_EQ(tones.events[i].frequency, frequencies[i]);
        EXPECT_EQ(tones.events[i].length, two_ticks);
        if (i > 0) {
            EXPECT_GE(tones.events[i].at - tones.events[i - 1].at, two_ticks) << i;
        }
    }

    // An outside command cuts the sounding tone short; with nothing sounding
    // there is nothing to stop.
    console.stop_tone();
    // The second call must add no event, which leaves four starts and one stop.
    console.stop_tone();
    ASSERT_EQ(tones.events.size(), 5u);
    EXPECT_EQ(tones.events[4].kind, ToneEvent::stop);
}

TEST(Console, BeepWaitsForTheSoundingTone) {
    RecordingTone tones;
    RedirectedConsole redirected(&tones);
    redirected.console().tone(440, 2.0);
    redirected.console().beep();
    // The beep neither starts nor stops anything on the tone device; that it waited shows only in
    // the time passed since the tone's start.
    ASSERT_EQ(tones.events.size(), 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - tones.events[0].at, two_ticks);
    EXPECT_EQ(redirected.output(), "") << "no bell where output is not the screen";
}

TEST(Console, EndingStopsTheSoundingTone) {
    RecordingTone tones;
    {
        // The inner scope ends the console while the recorder lives on to be checked.
        RedirectedConsole redirected(&tones);
        redirected.console().tone(160, 2.0);
    }
    ASSERT_EQ(tones.events.size(), 2u);
    EXPECT_EQ(tones.events[1].kind, ToneEvent::stop);
}

TEST(Console, TonesAreSilentOffAVirtualConsole) {
    // Only a Linux virtual console has the speaker; a pipe, a pseudo-terminal
    // and /dev/null keep the timing without a sound.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    int master = -1, slave = -1;
    // The slave end is a real terminal, so this case shows that being a terminal is not enough to
    // get sound.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    for (int fd : {pipe_fds[1], slave, null_fd}) {
        std::unique_ptr<ToneDevice> device = open_tone_device(fd);
        // dynamic_cast gives null for any other kind of device, so the check is on the type chosen
        // and no tone needs to be played.
        EXPECT_NE(dynamic_cast<SilentTone*>(device.get()), nullptr) << fd;
    }
    for (int fd : {pipe_fds[0], pipe_fds[1], master, slave, null_fd})
        close(fd);
}
