// The files of one line's transfer, as the interpreter reads its command
// line: the collector deletes, measures and notes exactly the files that
// the command line names to the interpreter, whatever blanks or other signs
// the prefixes hold.
#pragma once

#include "config.h"
#include "date_stamp.h"

#include <optional>
#include <string>

namespace vek {

struct LineFiles {
    std::string command; // the transfer command line, as handed over
    // The log the line appends and the history file it appends to, as DOS
    // names; nothing when the interpreter reads the line as anything but
    // one TYPE that appends one file to another.
    std::optional<std::string> log;
    std::optional<std::string> history;
};

LineFiles line_files(const Configuration& configuration, const DateStamp& stamp, int line);

} // namespace vek
