#include "type_command.h"

#include "dos_error.h"
#include "dos_file.h"
#include "dos_name.h"
#include "error_lines.h"
#include "stored_part.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vek {
namespace {

constexpr size_t screen_buffer_size = 1 << 20;

int fail(const std::string& message, Gravity gravity = Gravity::error) {
    write_error_lines(gravity, message);
    return 1;
}

int type_to_screen(File& source) {
    std::unique_ptr<char[]> buffer(new char[screen_buffer_size]);
    for (;;) {
        size_t got;
        try {
            got = source.read_some(buffer.get(), screen_buffer_size);
        } catch (const DosError&) {
            return 1;
        }
        if (got == 0)
            return 0;
        if (fwrite(buffer.get(), 1, got, stdout) != got)
            return 1;
    }
}

std::string target_error(DosErrorCode code, const std::string& target) {
    const std::string name = printable_name(target);
    switch (code) {
    case DosErrorCode::disk_full:
        return "Insufficient disk space - " + name;
    case DosErrorCode::file_not_found:
    case DosErrorCode::path_not_found:
        return "Path not found - " + name;
    case DosErrorCode::path_file_access_error:
    case DosErrorCode::permission_denied:
        return "Access denied - " + name;
    default:
        return std::string(dos_error_message(code)) + " - " + name;
    }
}

// How many of the source's first bytes the collector says the target holds
// already, where that is proved of the source; else 0.
std::int64_t already_held(const File& source) {
    const char* said = std::getenv(stored_part_variable);
    std::optional<StoredPart> part = said ? stored_part_in(said) : std::nullopt;
    if (!part || !proves_stored(source, source.identity(), *part))
        return 0;
    return static_cast<std::int64_t>(part->taken);
}

} // namespace

int run_type(const TypeCommand& command) {
    File source;
    try {
        Directory directory = open_directory_on_safe_way(command.source);
        source = open_for_reading(directory, file_name_part(command.source));
    } catch (const DosError& error) {
        // A line of the mailer that has no log tonight is no failure; a
        // log that is there and cannot be read is one.
        const bool missing = error.code() == DosErrorCode::file_not_found ||
                             error.code() == DosErrorCode::path_not_found;
        return fail("File not found - " + printable_name(command.source),
                    missing ? Gravity::warning : Gravity::error);
    }
    if (command.redirection == TypeCommand::Redirection::none)
        return type_to_screen(source);

    Directory directory;
    try {
        directory = open_directory_on_safe_way(command.target);
    } catch (const UnsafeWayError&) {
        return fail("Access denied - " + printable_name(command.target));
    } catch (const DosError&) {
        return fail("Path not found - " + printable_name(command.target));
    }
    // Where the collector says what of the source the target holds already,
    // and that proves true of the source, the copy begins after it.
    std::int64_t from = 0;
    try {
        from = already_held(source);
    } catch (const DosError&) {
    }
    // A copy that would eat into the room a file system keeps for root is
    // not begun: a log of a terabyte of holes would fill it for nothing.
    try {
        if (static_cast<std::uint64_t>(source.length() - from) > directory.space_for_users())
            return fail(target_error(DosErrorCode::disk_full, command.target));
    } catch (const DosError& error) {
        return fail(target_error(error.code(), command.target));
    }
    File target;
    try {
        target = open_copy_target(directory, file_name_part(command.target),
                             command.redirection == TypeCommand::Redirection::replace);
        // What the source keeps from others, the target keeps too, before
        // a byte of it arrives: a private log gives a private history.
        target.narrow_permissions_to(source);
    } catch (const DosError& error) {
        return fail(target_error(error.code(), command.target));
    }

    std::int64_t start = 0;
    try {
        start = target.length();
    } catch (const DosError& error) {
        return fail(target_error(error.code(), command.target));
    }
    try {
        if (from > 0)
            source.copy_range_to(target, from, source.length() - from, start);
        else
            source.copy_rest_to(target, start);
        target.flush();
    } catch (const DosError& error) {
        // Half a log in the history would be stored twice by the next run.
        try {
            target.truncate(start);
            target.flush();
        } catch (const DosError&) {
        }
        return fail(target_error(error.code(), command.target));
    }
    return 0;
}

} // namespace vek
