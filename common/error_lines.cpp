/*
 * Writes failure text to standard error, with a priority prefix on each line only when
 * JOURNAL_STREAM names the very stream that descriptor 2 is. Both public writers ask that test,
 * whose answer is kept for the process, then share one routine that gathers the lines and writes
 * them in one call. A malformed variable counts as no journal.
 */
#include "error_lines.h"

#include "terminal.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vek {
namespace {

// Decided once: the stream a program's standard error is does not change.
bool standard_error_is_journal() {
    static const bool journal = [] {
        const char* value = std::getenv("JOURNAL_STREAM");
        if (!value)
            return false;
        std::optional<terminal::StreamIdentity> stream = terminal::stream_identity(2);
        // The variable alone proves nothing: a child inherits it even when its standard error was
        // redirected, so device and inode must match too.
        return stream && names_journal_stream(value, stream->device, stream->inode);
    }();
    return journal;
}

std::string_view priority_prefix(Gravity gravity) {
    switch (gravity) {
    case Gravity::error:
        return "<3>";
    case Gravity::warning:
        return "<4>";
    case Gravity::notice:
        break;
    }
    return "<5>";
}

void write_lines(std::string_view prefix, std::string_view text) {
    std::string lines;
    for (;;) {
        const std::size_t end = text.find('\n');
        lines += prefix;
        lines += text.substr(0, end);
        lines += '\n';
        // A final LF adds no empty line: "a\nb\n" gives two lines, as "a\nb" does. Empty text
        // still gives one line.
        if (end == std::string_view::npos || end + 1 == text.size())
            break;
        text.remove_prefix(end + 1);
    }
    std::fflush(stdout);
    std::fwrite(lines.data(), 1, lines.size(), stderr);
    std::fflush(stderr);
}

bool read_number(std::string_view text, std::uint64_t& number) {
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, number);
    // The whole text must be digits: "12x" stops early, and a value over 64 bits sets the error.
    return !text.empty() && error == std::errc() && stop == end;
}

} // namespace

void write_error_lines(Gravity gravity, std::string_view text) {
    write_lines(standard_error_is_journal() ? priority_prefix(gravity) : "", text);
}

void tell_journal(Gravity gravity, std::string_view text) {
    if (standard_error_is_journal())
        write_lines(priority_prefix(gravity), text);
}

bool names_journal_stream(std::string_view value, std::uint64_t device, std::uint64_t inode) {
    const std::size_t colon = value.find(':');
    std::uint64_t named_device = 0;
    std::uint64_t named_inode = 0;
    return colon != std::string_view::npos && read_number(value.substr(0, colon), named_device) &&
           read_number(value.substr(colon + 1), named_inode) && named_device == device &&
           named_inode == inode;
}

} // namespace vek
