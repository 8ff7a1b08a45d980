// The command lines the interpreter understands: TYPE with an optional
// redirection, or a program and its arguments. Nothing else: no pipes, no
// variables, no batch files. The collector reads its own command lines with
// the same parser, so both agree on the files a line names.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vek {

struct TypeCommand {
    enum class Redirection { none, replace, append };
    std::string source;
    Redirection redirection = Redirection::none;
    std::string target;
    bool operator==(const TypeCommand&) const = default;
};

struct ProgramCommand {
    std::string program;
    std::vector<std::string> arguments;
    bool operator==(const ProgramCommand&) const = default;
};

struct EmptyCommand {
    bool operator==(const EmptyCommand&) const = default;
};

// A line the interpreter refuses, with its message.
struct CommandError {
    std::string message;
    bool operator==(const CommandError&) const = default;
};

using Command = std::variant<EmptyCommand, TypeCommand, ProgramCommand, CommandError>;

Command parse_command_line(std::string_view line);

} // namespace vek
