// The reply rules against a plain model, and the line editor driven by any
// keys: its line stays within its length, its cursor on the screen, and what
// it shows is only the line, cursor moves and the bell.
#include "fuzz_support.h"
#include "line_editor.h"
#include "reply_rules.h"

#include <optional>
#include <string>

namespace {

using vek::fuzz::broken;

// Character by character: leading blanks and tabs go; a quote opens a reply
// that runs to the next quote, after which only blanks may follow; otherwise
// the reply runs to the end, a comma anywhere refuses the line, and trailing
// blanks go.
std::optional<std::string> model_reply(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    std::string reply;
    if (i < line.size() && line[i] == '"') {
        for (++i; i < line.size() && line[i] != '"'; ++i)
            reply += line[i];
        if (i == line.size())
            return reply;
        for (++i; i < line.size(); ++i) {
            if (line[i] != ' ')
                return std::nullopt;
        }
        return reply;
    }
    for (; i < line.size(); ++i) {
        if (line[i] == ',')
            return std::nullopt;
        reply += line[i];
    }
    while (!reply.empty() && reply.back() == ' ')
        reply.pop_back();
    return reply;
}

void check_editor(std::string_view keys, int start_column) {
    vek::LineEditor editor(start_column);
    vek::LineEditor::State state = vek::LineEditor::State::editing;
    for (size_t i = 0; i < keys.size() && state == vek::LineEditor::State::editing; ++i) {
        state = editor.take(keys[i]);
        // A NUL after an Esc stands for the pause that makes it the Esc key.
        if (state == vek::LineEditor::State::editing && editor.escape_pending() &&
            i + 1 < keys.size() && keys[i + 1] == '\0') {
            state = editor.escape_alone();
            ++i;
        }
        std::string shown = editor.take_screen_bytes();
        if (editor.text().size() > vek::reply_line_length)
            broken("a line holds at most 255 characters", keys);
        if (editor.column() < 0 || editor.column() > vek::LineEditor::screen_width)
            broken("the cursor stays on the screen", keys);
        for (char c : shown) {
            unsigned char u = static_cast<unsigned char>(c);
            if (u < 0x20 && c != '\x1b' && c != '\a' && c != '\r' && c != '\n' && c != '\b')
                broken("the editor shows no control character but cursor moves and the bell", keys);
        }
    }
    std::optional<std::string> reply = vek::reply_from_line(editor.text());
    if (reply && reply->size() > editor.text().size())
        broken("a reply is never longer than its line", keys);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = vek::fuzz::as_text(data, size);
    if (vek::reply_from_line(input) != model_reply(input))
        broken("a line gives the reply the rules say", input);
    int start_column = size > 0 ? data[0] % (vek::LineEditor::screen_width + 1) : 0;
    check_editor(input.substr(size > 0 ? 1 : 0), start_column);
    return 0;
}
