#include "interpreter.h"

#include "command_line.h"
#include "dos_error.h"
#include "dos_name.h"
#include "error_lines.h"
#include "process.h"
#include "program_search.h"
#include "type_command.h"

#include <cstdlib>

namespace vek {
namespace {

int fail(const char* message) {
    write_error_lines(Gravity::error, message);
    return 1;
}

int run_program_command(const ProgramCommand& command) {
    const char* search_path = std::getenv("PATH");
    std::optional<std::string> program =
        find_program(command.program, search_path ? search_path : "", own_executable_dir());
    if (!program)
        return fail("Bad command or file name");
    try {
        const int status = run_program(*program, command.arguments);
        if (std::optional<std::string> line = system_end_line(*program, status))
            return fail(line->c_str());
        return status == 0 ? 0 : 1;
    } catch (const DosError&) {
        return fail("Bad command or file name");
    }
}

} // namespace

int run_interpreter(const std::vector<std::string>& arguments) {
    if (arguments.empty() || !equal_ignoring_case(arguments[0], "/C"))
        return fail("usage: command /C COMMAND-LINE");
    std::string line;
    for (size_t i = 1; i < arguments.size(); ++i) {
        if (i > 1)
            line += ' ';
        line += arguments[i];
    }
    Command command = parse_command_line(line);
    if (const auto* type = std::get_if<TypeCommand>(&command))
        return run_type(*type);
    if (const auto* program = std::get_if<ProgramCommand>(&command))
        return run_program_command(*program);
    if (const auto* error = std::get_if<CommandError>(&command))
        return fail(error->message.c_str());
    // Reached when the command is none of the three kinds above: nothing runs, and that counts as
    // success.
    return 0;
}

} // namespace vek
