#include "console.h"
#include "dos_error.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace vek;

namespace {

// A console writing to a pipe, as when standard output is redirected.
class RedirectedConsole {
  public:
    RedirectedConsole() {
        if (pipe(fds_) != 0)
            throw std::runtime_error("pipe");
        console_.emplace(ConsoleStreams{fds_[1], false, -1, false}, tones_);
    }
    ~RedirectedConsole() {
        close(fds_[0]);
        if (fds_[1] >= 0)
            close(fds_[1]);
    }
    Console& console() { return *console_; }
    std::string output() {
        console_.reset();
        close(fds_[1]);
        fds_[1] = -1;
        std::string text;
        char buffer[4096];
        ssize_t got;
        while ((got = read(fds_[0], buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(got));
        return text;
    }

  private:
    int fds_[2];
    SilentTone tones_;
    std::optional<Console> console_;
};

DosErrorCode error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const DosError& error) {
        return error.code();
    }
    return DosErrorCode{};
}

} // namespace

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
    EXPECT_EQ(console.colour(), 7);
    EXPECT_EQ(error_of([&] { console.set_colour(31); }), DosErrorCode{});
    EXPECT_EQ(error_of([&] { console.tone(37, 0); }), DosErrorCode{});
    EXPECT_EQ(std::string(dos_error_message(illegal)), "Illegal function call");
}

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
