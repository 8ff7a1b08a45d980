// Reading replies: the line editor on a terminal in raw mode, or one line of
// redirected input.
#include "console.h"

#include "dos_error.h"
#include "line_editor.h"
#include "reply_rules.h"
#include "terminal.h"

#include <optional>
#include <thread>

namespace vek {
namespace {

// How long the bytes of one key's sequence may lag behind its Esc.
constexpr std::chrono::milliseconds key_sequence_gap{50};
// Lets the key that caused a failure, and its repeats, pass before the wait.
constexpr std::chrono::milliseconds pause_before_key_wait{250};

} // namespace

void Console::use_keyboard() {
    if (!keyboard_taken_ && streams_.input_is_terminal)
        keyboard_taken_ = terminal::enter_raw_mode(streams_.input_fd);
}

std::string Console::read_reply(std::string_view prompt) {
    for (;;) {
        write_text(prompt);
        std::string line = streams_.input_is_terminal ? edit_line() : read_redirected_line();
        line_end();
        if (std::optional<std::string> reply = reply_from_line(line))
            return *reply;
        line_end();
        write_line(redo_from_start);
    }
}

std::string Console::edit_line() {
    use_keyboard();
    LineEditor editor(column_);
    LineEditor::State state = LineEditor::State::editing;
    while (state == LineEditor::State::editing) {
        std::optional<char> byte = terminal::read_key_byte(streams_.input_fd);
        if (!byte)
            throw_dos_error(DosErrorCode::input_past_end);
        state = editor.take(*byte);
        if (state == LineEditor::State::editing && editor.escape_pending() &&
            !terminal::wait_for_input(streams_.input_fd, key_sequence_gap))
            state = editor.escape_alone();
        std::string shown = editor.take_screen_bytes();
        if (streams_.output_is_terminal)
            emit(shown);
    }
    if (streams_.output_is_terminal) {
        column_ = editor.column();
    } else {
        // Redirected output gets the line as it ended, without the editing.
        for (char c : editor.text())
            put_char(c == '\t' ? ' ' : c);
    }
    if (state == LineEditor::State::interrupted)
        throw ReplyBroken();
    return editor.text();
}

std::string Console::read_redirected_line() {
    std::string line;
    for (;;) {
        if (input_buffer_.empty() && !input_ended_) {
            // Ctrl+C on the console breaks the reply off as it does in the
            // line editor, instead of ending the program unannounced.
            char chunk[4096];
            terminal::InputRead got = terminal::read_input(streams_.input_fd, chunk, sizeof chunk);
            if (got.broken) {
                // Redirected input is not shown, so the break stands alone.
                throw ReplyBroken();
            }
            if (got.size == 0)
                input_ended_ = true;
            else
                input_buffer_.assign(chunk, got.size);
        }
        if (input_buffer_.empty()) {
            if (line.empty())
                throw_dos_error(DosErrorCode::input_past_end);
            // A last line without its line end still counts.
            return line;
        }
        size_t used = 0;
        if (skip_line_feed_ && input_buffer_[0] == '\n')
            used = 1;
        skip_line_feed_ = false;
        for (; used < input_buffer_.size(); ++used) {
            char c = input_buffer_[used];
            if (c == '\n' || c == '\r') {
                skip_line_feed_ = c == '\r';
                input_buffer_.erase(0, used + 1);
                if (skip_line_feed_ && !input_buffer_.empty() && input_buffer_[0] == '\n') {
                    input_buffer_.erase(0, 1);
                    skip_line_feed_ = false;
                }
                return line;
            }
            // A line is as long as the editor allows; the rest is dropped as
            // the editor drops keys past its end.
            if (line.size() < reply_line_length)
                line += c;
        }
        input_buffer_.clear();
    }
}

void Console::wait_for_key() {
    if (!streams_.input_is_terminal)
        return;
    use_keyboard();
    std::this_thread::sleep_for(pause_before_key_wait);
    terminal::discard_input(streams_.input_fd);
    if (!terminal::read_key_byte(streams_.input_fd))
        return;
    // The rest of a key that sends a sequence is part of the same press.
    if (terminal::wait_for_input(streams_.input_fd, key_sequence_gap))
        terminal::discard_input(streams_.input_fd);
}

} // namespace vek
