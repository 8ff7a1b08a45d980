/*
 * Builds one line's transfer command and parses that same text back, so the file names are taken
 * from the command itself.
 */
#include "line_files.h"

#include "command_line.h"

#include <variant>

namespace vek {

LineFiles line_files(const Configuration& configuration, const DateStamp& stamp, int line) {
    LineFiles files;
    files.command = transfer_command(configuration, stamp, line);
    const Command parsed = parse_command_line(files.command);
    if (const auto* type = std::get_if<TypeCommand>(&parsed)) {
        // Both names are set together or not at all.
        if (type->redirection == TypeCommand::Redirection::append) {
            files.log = type->source;
            files.history = type->target;
        }
    }
    return files;
}

} // namespace vek
