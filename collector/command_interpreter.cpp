#include "command_interpreter.h"

#include "dos_error.h"
#include "dos_name.h"
#include "process.h"
#include "screens.h"

#include <cstdlib>

namespace vek {

std::string command_interpreter() {
    if (const char* comspec = std::getenv("COMSPEC")) {
        std::optional<std::string> path = host_path(comspec);
        // A COMSPEC that is set but yields no path is an error, not a fallback.
        if (!path || path->empty())
            throw_dos_error(DosErrorCode::file_not_found);
        return *path;
    }
    return bundled_program("command");
}

void run_command(Console& console, std::string_view command) {
    if (command.size() > command_length_limit)
        throw_dos_error(DosErrorCode::illegal_function_call);
    std::string interpreter = command_interpreter();
    console.stop_tone();
    const int status = run_program(interpreter, {"/C", std::string(command)});
    // An interpreter that never got to its end may have said nothing: what
    // it was to do is checked on disk, and why it is undone said here.
    if (std::optional<std::string> line = system_end_line(interpreter, status))
        show_program_ended(console, *line);
}

} // namespace vek
