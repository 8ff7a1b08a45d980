// The 80-column colour text console both programs talk through.
#pragma once

#include "tone.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace vek {

struct ConsoleStreams {
    int output_fd = 1;
    bool output_is_terminal = false;
    int input_fd = 0;
    bool input_is_terminal = false;
};

// The standard streams, each told whether it is a terminal.
ConsoleStreams standard_streams();

// A reply broken off with Ctrl+C.
class ReplyBroken : public std::exception {
  public:
    const char* what() const noexcept override { return "*Break*"; }
};

class Console {
  public:
    static constexpr int width = 80;
    static constexpr int initial_colour = 7;

    Console(ConsoleStreams streams, ToneDevice& tones);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Blanks the screen in the current colours; the cursor goes to column 1.
    void clear_screen();
    // Foreground of later text: 0 to 15, plus 16 to blink. Anything above 31
    // or below 0 is an "Illegal function call" (DosError).
    void set_colour(int colour);
    // Writes text at the cursor; a text that does not fit the rest of the line
    // starts on a new one, and a longer one wraps at column 80.
    void write_text(std::string_view text);
    void write_line(std::string_view text = {});
    // A blank (or a minus), the digits and a blank, then a line end. Wider than
    // 32 bits so that a history file past 2 GiB still shows its true size.
    void write_number_line(std::int64_t number);
    // Waits while a tone sounds, then rings the bell (on a terminal only).
    void beep();
    // Waits for a tone still sounding, starts this one and returns at once.
    // `ticks` are 1/18.2 s. Out of range: "Illegal function call".
    void tone(int frequency, double ticks);
    // Cuts a sounding tone short, as starting an outside command must.
    void stop_tone();

    // Takes a terminal keyboard for replies from now to the end: keys are no
    // longer echoed by the terminal, and line ends go out as written.
    void use_keyboard();
    // Writes the prompt and reads a line as the reply rules say; a line they
    // refuse brings "Redo from start" and the prompt again. On a terminal the
    // line is edited as typed; redirected input gives one line, not shown.
    // Throws DosError "Input past end of file" when the input has ended, and
    // ReplyBroken after Ctrl+C, with the cursor right after the typed text.
    std::string read_reply(std::string_view prompt);
    // After a short pause, drops the keys typed ahead and waits for one key,
    // which is not shown. Returns at once when the input is no terminal.
    void wait_for_key();
    // Both standard input and standard output are the terminal.
    bool is_console() const { return streams_.input_is_terminal && streams_.output_is_terminal; }

    int colour() const { return colour_; }
    int column() const { return column_; }
    const ConsoleStreams& streams() const { return streams_; }

  private:
    void emit(std::string_view bytes);
    void put_char(char c);
    void line_end();
    void wait_for_tone();
    std::string edit_line();
    std::string read_redirected_line();

    ConsoleStreams streams_;
    ToneDevice& tones_;
    int colour_ = initial_colour;
    int column_ = 0; // 0-based; `width` means the line is full
    std::chrono::steady_clock::time_point tone_end_{};
    bool keyboard_taken_ = false;
    // Redirected input read but not yet used.
    std::string input_buffer_;
    bool input_ended_ = false;
    // A line ended by CR whose LF may still come.
    bool skip_line_feed_ = false;
};

} // namespace vek
