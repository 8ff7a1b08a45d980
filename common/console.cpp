/*
 * Writes text to the output stream and counts the columns itself, so that lines wrap at 80 whether
 * or not the output is a terminal. Text passes from write_text through put_char to emit; colours,
 * clearing and the bell go out only on a terminal. Tones sound while the program goes on:
 * tone_end_ holds the moment the last one ends, and the next tone or beep waits for it.
 */
#include "console.h"

#include "dos_error.h"
#include "terminal.h"

#include <thread>

namespace vek {

ConsoleStreams standard_streams() {
    return ConsoleStreams{1, terminal::is_terminal(1), 0, terminal::is_terminal(0)};
}

Console::Console(ConsoleStreams streams, ToneDevice& tones) : streams_(streams), tones_(tones) {
    if (streams_.output_is_terminal)
        terminal::reset_at_exit(streams_.output_fd);
}

Console::~Console() {
    stop_tone();
    if (keyboard_taken_)
        terminal::leave_raw_mode();
    if (streams_.output_is_terminal)
        terminal::reset_colours(streams_.output_fd);
}

void Console::emit(std::string_view bytes) {
    terminal::write(streams_.output_fd, bytes);
}

void Console::put_char(char c) {
    // The wrap waits for the next character, so a text of exactly 80 characters followed by
    // line_end gives one line end, not two.
    if (column_ == width)
        line_end();
    emit(std::string_view(&c, 1));
    ++column_;
}

void Console::line_end() {
    emit("\r\n");
    column_ = 0;
}

void Console::clear_screen() {
    if (streams_.output_is_terminal) {
        // The colour goes out before the clearing, which blanks the screen in the colours then in
        // force.
        terminal::show_colour(streams_.output_fd, colour_);
        terminal::clear(streams_.output_fd);
    }
    column_ = 0;
}

void Console::set_colour(int colour) {
    if (colour < 0 || colour > 31)
        throw_dos_error(DosErrorCode::illegal_function_call);
    colour_ = colour;
    if (streams_.output_is_terminal)
        terminal::show_colour(streams_.output_fd, colour_);
}

void Console::write_text(std::string_view text) {
    // At column 75 a text of 5 still fits and one of 6 moves to a new line. At column 0 a line end
    // would gain nothing, so a longer text is left to wrap in put_char.
    if (column_ != 0 && text.size() > static_cast<size_t>(width - column_))
        line_end();
    for (char c : text)
        put_char(c);
}

void Console::write_line(std::string_view text) {
    write_text(text);
    line_end();
}

void Console::write_number_line(std::int64_t number) {
    std::string text = number < 0 ? "" : " ";
    text += std::to_string(number);
    text += ' ';
    write_line(text);
}

void Console::wait_for_tone() {
    std::this_thread::sleep_until(tone_end_);
}

void Console::beep() {
    wait_for_tone();
    if (streams_.output_is_terminal)
        terminal::ring_bell(streams_.output_fd);
}

void Console::tone(int frequency, double ticks) {
    // Frequency 0 passes, while 1 to 36 are refused.
    if ((frequency > 0 && frequency < 37) || frequency < 0 || frequency > 32767 || ticks < 0)
        throw_dos_error(DosErrorCode::illegal_function_call);
    wait_for_tone();
    // 9.1 ticks give 9.1 * 1e6 / 18.2 = 500000 microseconds.
    auto length = std::chrono::microseconds(static_cast<long long>(ticks * 1e6 / 18.2));
    tones_.start(frequency, length);
    tone_end_ = std::chrono::steady_clock::now() + length;
}

void Console::stop_tone() {
    // The device is told whenever a tone was started since the last stop: a
    // tone near its end may still sound by the device's own clock.
    if (tone_end_ != std::chrono::steady_clock::time_point{})
        tones_.stop();
    // The zero time marks that no tone was started since the last stop; waiting for it returns at
    // once.
    tone_end_ = {};
}

} // namespace vek
