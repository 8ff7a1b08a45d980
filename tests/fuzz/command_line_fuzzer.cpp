// The interpreter's command-line parser: whatever the line, it gives one of
// its forms, its words are the line's own, and the collector's two command
// lines keep their shape whatever the prefixes put into them.
#include "command_line.h"
#include "dos_name.h"
#include "fuzz_support.h"

#include <string>
#include <vector>

namespace {

using vek::fuzz::broken;

// Only a space or a tab parts words here; CR, LF, NUL and '>' count as word characters.
bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::vector<std::string> blank_separated_words(std::string_view line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i]))
            ++i;
        size_t start = i;
        while (i < line.size() && !is_blank(line[i]))
            ++i;
        // Blanks at the end of the line leave i equal to start, so "a  b " gives "a" and "b", and
        // a line of blanks gives no words.
        if (i > start)
            words.emplace_back(line.substr(start, i - start));
    }
    return words;
}

// An empty word fails, so a missing source or target is caught too. With redirection_stops set,
// "a>b" fails as well.
bool is_plain_word(std::string_view word, bool redirection_stops) {
    if (word.empty())
        return false;
    for (char c : word) {
        if (is_blank(c) || (redirection_stops && c == '>'))
            return false;
    }
    return true;
}

std::string trim_leading_blanks(std::string_view text) {
    size_t start = 0;
    while (start < text.size() && is_blank(text[start]))
        ++start;
    return std::string(text.substr(start));
}

// Splits the line on its own and holds whichever form the parser returned to that split. The last
// branch takes the command for a CommandError; std::get throws if it is anything else.
void check_any_line(std::string_view line) {
    vek::Command command = vek::parse_command_line(line);
    std::vector<std::string> words = blank_separated_words(line);
    if (std::holds_alternative<vek::EmptyCommand>(command)) {
        if (!words.empty())
            broken("only a blank line is empty", line);
    } else if (const auto* program = std::get_if<vek::ProgramCommand>(&command)) {
        // The name goes in front of the arguments so that one comparison covers count, order and
        // spelling: "PKZIP -ex a.zip" must give exactly those three words, with nothing dropped or
        // unquoted.
        std::vector<std::string> parsed{program->program};
        parsed.insert(parsed.end(), program->arguments.begin(), program->arguments.end());
        if (parsed != words)
            broken("a program's name and arguments are the line's words", line);
        if (vek::equal_ignoring_case(program->program, "TYPE"))
            broken("TYPE is never started as a program", line);
    } else if (const auto* type = std::get_if<vek::TypeCommand>(&command)) {
        // The test for no words guards words[0]. "TYPE>x" is a single word, so it must not come
        // back as a TypeCommand.
        if (words.empty() || !vek::equal_ignoring_case(words[0], "TYPE"))
            broken("only a line that starts with TYPE types", line);
        if (!is_plain_word(type->source, true))
            broken("the source is one word", line);
        bool redirected = type->redirection != vek::TypeCommand::Redirection::none;
        // The target is non-empty exactly when there is a redirection: none with "x" fails, and so
        // does append with "".
        if (redirected != !type->target.empty() ||
            (redirected && !is_plain_word(type->target, true)))
            broken("a redirection has one word as its target", line);
    } else if (std::get<vek::CommandError>(command).message.empty()) {
        broken("a refusal has a message", line);
    }
}

// The collector's lines, with the two prefixes of a configuration file.
void check_collector_lines(std::string_view home, std::string_view history) {
    // Prefixes are joined as they stand, with no separator added: "C:\VEK\" gives
    // "C:\VEK\FERRIX1.LOG", but "C:\VEK" gives "C:\VEKFERRIX1.LOG".
    std::string log = std::string(home) + "FERRIX1.LOG";
    std::string target = std::string(history) + "25_03_95.LO1";
    std::string transfer = "Type " + log + " >>" + target;
    vek::Command command = vek::parse_command_line(transfer);
    if (const auto* type = std::get_if<vek::TypeCommand>(&command)) {
        // Blanks that begin a prefix merge with those before the word, so they are trimmed before
        // comparing. A blank inside is kept: for "A B" the parser may not take just "A" as the
        // source.
        if (type->redirection != vek::TypeCommand::Redirection::append ||
            type->source != trim_leading_blanks(log) || type->target != trim_leading_blanks(target))
            broken("a transfer appends the log to the history file", transfer);
    } else if (!std::holds_alternative<vek::CommandError>(command)) {
        broken("a transfer either appends or is refused", transfer);
    }

    // Only the program name is checked, as a blank in the prefix changes the number of arguments:
    // "A B" turns the archive into "A" and "Blogs.zip".
    std::string pack =
        "PKZIP -ex -m " + std::string(history) + "logs.zip " + std::string(history) + "*.LO?";
    vek::Command packing = vek::parse_command_line(pack);
    const auto* program = std::get_if<vek::ProgramCommand>(&packing);
    if (!program || program->program != "PKZIP")
        broken("the packing line starts PKZIP and nothing else", pack);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = vek::fuzz::as_text(data, size);
    check_any_line(input);
    // The input read as two prefixes, cut at its first CR as a
    // configuration file would cut it.
    size_t cut = input.find('\r');
    // Without a CR the whole input is the first prefix and the second is empty. The test is needed
    // because npos + 1 wraps to 0, which would pass the whole input again.
    check_collector_lines(input.substr(0, cut), cut == std::string_view::npos
                                                    ? std::string_view()
                                                    : input.substr(cut + 1));
    return 0;
}
