// A log of events shared by the test programs that one collector run starts:
// each appends lines to the file VEK_TEST_EVENTS names, so the file holds
// them in the order they happened.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vek::test {

// Appends "NANOSECONDS TEXT" (monotonic clock) when VEK_TEST_EVENTS is set.
void log_event(const std::string& text);

struct LoggedEvent {
    std::int64_t nanoseconds = 0;
    std::string text;
};

std::vector<LoggedEvent> read_event_log(const std::string& path);

} // namespace vek::test
