#include "event_log.h"

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace vek::test {

void log_event(const std::string& text) {
    const char* path = std::getenv("VEK_TEST_EVENTS");
    if (!path)
        return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::int64_t nanoseconds = std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
    std::string line = std::to_string(nanoseconds) + " " + text + "\n";
    // One write of the whole line to a file opened for appending, so lines of
    // different processes never mix.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t ignored = write(fd, line.data(), line.size());
    (void)ignored;
    close(fd);
}

std::vector<LoggedEvent> read_event_log(const std::string& path) {
    std::vector<LoggedEvent> events;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t cut = line.find(' ');
        events.push_back({std::stoll(line.substr(0, cut)), line.substr(cut + 1)});
    }
    return events;
}

} // namespace vek::test
