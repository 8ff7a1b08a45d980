/*
 * Splits a command line into words at blanks and lets the first word decide how the rest is read.
 * A Scanner walks the text once from left to right, and its words are views into the caller's line
 * until a command copies them into strings. TYPE goes on to parse_type for its file and
 * redirection; another word becomes a program with its arguments. Refusals come back as a
 * CommandError value.
 */
#include "command_line.h"

#include "dos_name.h"

namespace vek {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

class Scanner {
  public:
    explicit Scanner(std::string_view text) : text_(text) {}

    void skip_blanks() {
        while (position_ < text_.size() && is_blank(text_[position_]))
            ++position_;
    }
    bool at_end() const { return position_ >= text_.size(); }
    // Needs at_end() to be false, since a string_view does not check its index.
    char current() const { return text_[position_]; }
    void advance() { ++position_; }
    std::string_view rest() const { return text_.substr(position_); }

    // A run of characters up to a blank or, when `stop_at_redirection`, a ">".
    std::string_view word(bool stop_at_redirection) {
        size_t start = position_;
        while (!at_end() && !is_blank(current()) && !(stop_at_redirection && current() == '>'))
            ++position_;
        return text_.substr(start, position_ - start);
    }

  private:
    std::string_view text_;
    size_t position_ = 0;
};

Command parse_type(Scanner& scanner) {
    TypeCommand command;
    scanner.skip_blanks();
    command.source = scanner.word(true);
    if (command.source.empty())
        return CommandError{"Required parameter missing"};
    scanner.skip_blanks();
    if (!scanner.at_end() && scanner.current() == '>') {
        scanner.advance();
        command.redirection = TypeCommand::Redirection::replace;
        // Two marks mean append only when they touch: a>>b appends, while a> >b ends in the syntax
        // error below.
        if (!scanner.at_end() && scanner.current() == '>') {
            scanner.advance();
            command.redirection = TypeCommand::Redirection::append;
        }
        scanner.skip_blanks();
        if (!scanner.at_end() && scanner.current() == '>')
            return CommandError{"Syntax error"};
        command.target = scanner.word(true);
        if (command.target.empty())
            return CommandError{"Syntax error"};
        scanner.skip_blanks();
    }
    // The target stops at a ">" too, so a>b>c is refused here with ">c" in the message.
    if (!scanner.at_end())
        return CommandError{"Too many parameters - " + printable_name(scanner.word(false))};
    return command;
}

} // namespace

Command parse_command_line(std::string_view line) {
    Scanner scanner(line);
    scanner.skip_blanks();
    if (scanner.at_end())
        return EmptyCommand{};
    // A ">" does not end the first word, so TYPE>x is taken as a program of that name.
    std::string_view first = scanner.word(false);
    if (equal_ignoring_case(first, "TYPE"))
        return parse_type(scanner);
    ProgramCommand command{std::string(first), {}};
    for (;;) {
        scanner.skip_blanks();
        if (scanner.at_end())
            break;
        command.arguments.emplace_back(scanner.word(false));
    }
    return command;
}

} // namespace vek
