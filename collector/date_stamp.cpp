#include "date_stamp.h"

#include "clock.h"

#include <ctime>

namespace vek {

std::string date_text(std::chrono::system_clock::time_point now) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local = local_time(seconds);
    char text[32];
    std::strftime(text, sizeof text, "%m-%d-%Y", &local);
    return text;
}

std::string time_text(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    // The clock is read to the hundredth, as the system clock gives it, and
    // rounded on the whole time point so that the carry reaches minutes,
    // hours and the next day by itself.
    time_point<system_clock, seconds> whole = floor<seconds>(now);
    if (floor<duration<long long, std::centi>>(now - whole).count() >= 50)
        whole += seconds(1);
    std::time_t seconds_since_epoch = system_clock::to_time_t(whole);
    std::tm local = local_time(seconds_since_epoch);
    char text[32];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

DateStamp take_date_stamp(std::chrono::system_clock::time_point now) {
    // One reading of the clock for all three parts, so that a run crossing
    // midnight cannot combine two dates.
    std::string date = date_text(now);
    return DateStamp{date.substr(3, 2), date.substr(0, 2), date.substr(date.size() - 2)};
}

std::string history_file_name(const Configuration& configuration, const DateStamp& stamp,
                              int line) {
    return configuration.history_dir + stamp.day + "_" + stamp.month + "_" + stamp.year + ".LO" +
           std::to_string(line).back();
}

std::string mailer_log_name(const Configuration& configuration, int line) {
    return configuration.home_dir + "FERRIX" + std::to_string(line) + ".LOG";
}

std::string transfer_command(const Configuration& configuration, const DateStamp& stamp, int line) {
    return "Type " + configuration.home_dir + "FERRIX" + std::to_string(line) + ".LOG >>" +
           history_file_name(configuration, stamp, line);
}

std::string packing_command(const Configuration& configuration) {
    return "PKZIP -ex -m " + configuration.history_dir + "logs.zip " + configuration.history_dir +
           "*.LO?";
}

} // namespace vek
