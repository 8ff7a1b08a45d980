// Today's date as the history files are named by it, and the names and
// command lines built from it.
#pragma once

#include "config.h"

#include <chrono>
#include <functional>
#include <string>

namespace vek {

// Where the time of day comes from; tests set it.
using Clock = std::function<std::chrono::system_clock::time_point()>;

struct DateStamp {
    std::string day;   // two digits
    std::string month; // two digits
    std::string year;  // the last two digits
};

// The date of `now` in local time, written mm-dd-yyyy and cut into its parts.
DateStamp take_date_stamp(std::chrono::system_clock::time_point now);

// The local date written mm-dd-yyyy.
std::string date_text(std::chrono::system_clock::time_point now);

// The local time of day written hh:mm:ss, the seconds rounded up when the
// hundredths are 50 or more; a rounding that reaches midnight gives 00:00:00.
std::string time_text(std::chrono::system_clock::time_point now);

// history_dir, dd_mm_yy, ".LO" and the line digit.
std::string history_file_name(const Configuration& configuration, const DateStamp& stamp, int line);

// home_dir followed by FERRIXn.LOG.
std::string mailer_log_name(const Configuration& configuration, int line);

// Type <home_dir>FERRIXn.LOG >><history file>
std::string transfer_command(const Configuration& configuration, const DateStamp& stamp, int line);

// PKZIP -ex -m <history_dir>logs.zip <history_dir>*.LO?
std::string packing_command(const Configuration& configuration);

} // namespace vek
