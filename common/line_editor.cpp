#include "line_editor.h"

#include "reply_rules.h"

#include <algorithm>

namespace vek {
namespace {

constexpr char escape = '\x1b';
constexpr char ctrl_c = '\x03';
constexpr char ctrl_h = '\x08';
constexpr char tab = '\t';
constexpr char line_feed = '\n';
constexpr char carriage_return = '\r';
constexpr char rubout = '\x7f';
constexpr char bell = '\a';
constexpr std::string_view csi = "\x1b[";

// Parameters longer than this belong to no key of ours; the sequence is still
// read to its end, but what it holds is not kept.
constexpr size_t longest_parameters = 8;

// A tab is kept in the line but takes one column on the screen, like any
// other character.
char shown(char c) {
    return c == tab ? ' ' : c;
}

bool is_character(char c) {
    auto byte = static_cast<unsigned char>(c);
    return c == tab || (byte >= 0x20 && c != rubout);
}

} // namespace

LineEditor::LineEditor(int start_column)
    : start_column_(std::clamp(start_column, 0, screen_width)), column_(start_column_) {}

std::string LineEditor::take_screen_bytes() {
    std::string bytes;
    bytes.swap(screen_);
    return bytes;
}

LineEditor::State LineEditor::take(char byte) {
    auto code = static_cast<unsigned char>(byte);
    switch (decoding_) {
    case Decoding::escape:
        if (byte == '[') {
            decoding_ = Decoding::control_sequence;
            parameters_.clear();
            return State::editing;
        }
        if (byte == 'O') {
            decoding_ = Decoding::single_shift;
            return State::editing;
        }
        // Not a key's sequence: the Esc key, then this byte on its own.
        decoding_ = Decoding::plain;
        escape_key();
        return plain_key(byte);
    case Decoding::control_sequence:
        if (code >= 0x20 && code <= 0x3f) {
            if (parameters_.size() <= longest_parameters)
                parameters_ += byte;
            return State::editing;
        }
        decoding_ = Decoding::plain;
        if (code >= 0x40 && code <= 0x7e)
            return sequence_key(byte);
        // A control character cuts a broken sequence short and counts itself.
        return plain_key(byte);
    case Decoding::single_shift:
        decoding_ = Decoding::plain;
        if (code >= 0x40 && code <= 0x7e) {
            parameters_.clear();
            return sequence_key(byte);
        }
        return plain_key(byte);
    case Decoding::plain:
        break;
    }
    return plain_key(byte);
}

LineEditor::State LineEditor::escape_alone() {
    if (decoding_ == Decoding::escape) {
        decoding_ = Decoding::plain;
        escape_key();
    }
    return State::editing;
}

LineEditor::State LineEditor::interrupt() {
    return finish(State::interrupted);
}

LineEditor::State LineEditor::plain_key(char byte) {
    switch (byte) {
    case escape:
        decoding_ = Decoding::escape;
        return State::editing;
    case carriage_return:
    case line_feed:
        return finish(State::entered);
    case ctrl_c:
        return finish(State::interrupted);
    case rubout:
    case ctrl_h:
        backspace_key();
        return State::editing;
    default:
        if (is_character(byte))
            character_key(byte);
        return State::editing;
    }
}

LineEditor::State LineEditor::sequence_key(char final_byte) {
    const std::string& p = parameters_;
    if (final_byte == '~') {
        if (p == "2")
            inserting_ = !inserting_;
        else if (p == "3")
            delete_key();
        else if (p == "1" || p == "7")
            position_ = 0;
        else if (p == "4" || p == "8")
            position_ = text_.size();
    } else if (p.empty()) {
        if (final_byte == 'D' && position_ > 0)
            --position_;
        else if (final_byte == 'C' && position_ < text_.size())
            ++position_;
        else if (final_byte == 'H')
            position_ = 0;
        else if (final_byte == 'F')
            position_ = text_.size();
    }
    move_to(position_);
    return State::editing;
}

void LineEditor::character_key(char c) {
    if (!inserting_ && position_ < text_.size()) {
        text_[position_] = c;
        put(shown(c));
        ++position_;
        move_to(position_);
        return;
    }
    if (text_.size() >= reply_line_length) {
        screen_ += bell;
        return;
    }
    text_.insert(position_, 1, c);
    ++position_;
    redraw_from(position_ - 1, 0);
}

void LineEditor::backspace_key() {
    if (position_ == 0)
        return;
    --position_;
    text_.erase(position_, 1);
    redraw_from(position_, 1);
}

void LineEditor::delete_key() {
    if (position_ == text_.size())
        return;
    text_.erase(position_, 1);
    redraw_from(position_, 1);
}

void LineEditor::escape_key() {
    size_t erased = text_.size();
    text_.clear();
    position_ = 0;
    redraw_from(0, erased);
}

LineEditor::State LineEditor::finish(State how) {
    decoding_ = Decoding::plain;
    // The cursor goes after the last character. When that character filled
    // its row, the cursor stays at the row's end, so that the line end that
    // follows leaves no empty row.
    if (!text_.empty() && offset_of(text_.size()) % screen_width == 0) {
        move_to(text_.size() - 1);
        put(shown(text_.back()));
    } else {
        move_to(text_.size());
    }
    return how;
}

// Writes the line from `index` to its end, blanks out the `erased` columns
// that the line no longer reaches, and puts the cursor back where it belongs.
void LineEditor::redraw_from(size_t index, size_t erased) {
    move_to(index);
    for (size_t i = index; i < text_.size(); ++i)
        put(shown(text_[i]));
    for (size_t i = 0; i < erased; ++i)
        put(' ');
    move_to(position_);
}

void LineEditor::move_to(size_t index) {
    int offset = offset_of(index);
    int row = offset / screen_width;
    int column = offset % screen_width;
    if (column == 0 && offset > 0 && row > rows_opened_) {
        // The end of a line that fills its last row exactly: no row below
        // exists yet, so the cursor stands at the end of that row.
        if (row_ == row - 1 && column_ == screen_width)
            return;
        move_to(index - 1);
        put(shown(text_[index - 1]));
        return;
    }
    move_to_cell(row, column);
}

void LineEditor::move_to_cell(int row, int column) {
    if (row == row_ && column == column_)
        return;
    if (column_ == screen_width) {
        screen_ += carriage_return;
        column_ = 0;
    }
    if (row < row_) {
        int up = row_ - row;
        screen_ += csi;
        if (up > 1)
            screen_ += std::to_string(up);
        screen_ += 'A';
    }
    for (; row_ < row; ++row_)
        screen_ += line_feed;
    row_ = row;
    if (column == column_)
        return;
    if (column == 0) {
        screen_ += carriage_return;
    } else if (column == column_ - 1) {
        screen_ += '\b';
    } else {
        int distance = column > column_ ? column - column_ : column_ - column;
        screen_ += csi;
        if (distance > 1)
            screen_ += std::to_string(distance);
        screen_ += column > column_ ? 'C' : 'D';
    }
    column_ = column;
}

// Writes one character at the cursor. A full row breaks with a line end
// before the next character, as the console itself does.
void LineEditor::put(char c) {
    if (column_ == screen_width) {
        screen_ += "\r\n";
        ++row_;
        column_ = 0;
        rows_opened_ = std::max(rows_opened_, row_);
    }
    screen_ += c;
    ++column_;
}

} // namespace vek
