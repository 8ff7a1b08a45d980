// The line editor a reply is typed in, working on the bytes a terminal sends
// and producing the bytes that show the line on an 80-column screen. It knows
// nothing of the terminal itself, so it can be driven by any byte stream.
//
// Keys: printable characters type over the line until Ins (ESC [ 2 ~) turns
// on insertion, and Ins again turns it off; Esc empties the line; Backspace,
// Delete, Left, Right, Home and End edit and move; Enter ends the line and
// Ctrl+C breaks it off. A line holds at most reply_line_length characters: a
// further character rings the bell and is dropped.
#pragma once

#include <string>
#include <string_view>

namespace vek {

class LineEditor {
  public:
    static constexpr int screen_width = 80;

    enum class State { editing, entered, interrupted };

    // `start_column` is where the line starts on its screen row, 0-based: the
    // column right after the prompt, `screen_width` when the prompt filled
    // its row.
    explicit LineEditor(int start_column);

    // One byte from the keyboard.
    State take(char byte);
    // An Esc that no byte followed in time is the Esc key, not the start of
    // another key's sequence.
    bool escape_pending() const { return decoding_ == Decoding::escape; }
    State escape_alone();
    // Breaks the line off as Ctrl+C does.
    State interrupt();

    // The screen bytes produced since the last call.
    std::string take_screen_bytes();

    const std::string& text() const { return text_; }
    bool inserting() const { return inserting_; }
    // The column the cursor stands in once the line has ended: 0-based, and
    // `screen_width` when the last character filled its row.
    int column() const { return column_; }

  private:
    enum class Decoding { plain, escape, control_sequence, single_shift };

    State plain_key(char byte);
    State sequence_key(char final_byte);
    void character_key(char c);
    void backspace_key();
    void delete_key();
    void escape_key();
    State finish(State how);

    // Screen placement of the character at `index`, as offsets from the start
    // of the prompt's row.
    int offset_of(size_t index) const { return start_column_ + static_cast<int>(index); }
    void move_to(size_t index);
    void move_to_cell(int row, int column);
    void put(char c);
    void redraw_from(size_t index, size_t erased);

    std::string text_;
    size_t position_ = 0;
    bool inserting_ = false;

    Decoding decoding_ = Decoding::plain;
    std::string parameters_;

    const int start_column_;
    int row_ = 0;         // rows below the prompt's row
    int column_;          // `screen_width`: the row is full, the next character wraps
    int rows_opened_ = 0; // the last row that a line end has reached
    std::string screen_;
};

} // namespace vek
