// pkzip for the tests alone: killed at the point that VEK_TEST_CRASH_AT
// names, stopped (SIGSTOP) at the one VEK_TEST_STOP_AT names; at the point VEK_TEST_APPEND_AT
// names, a line is appended to the file VEK_TEST_APPEND_TO names, as a writer busy with it would;
// when the archive is done, it copies its own I/O counts to the file VEK_TEST_IO_REPORT names and
// its memory figures to VEK_TEST_STATUS_REPORT.
#include "archiver.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

void at_point(const char* point) {
    const char* crash_at = std::getenv("VEK_TEST_CRASH_AT");
    if (crash_at && std::strcmp(crash_at, point) == 0)
        raise(SIGKILL);
    const char* stop_at = std::getenv("VEK_TEST_STOP_AT");
    if (stop_at && std::strcmp(stop_at, point) == 0)
        raise(SIGSTOP);
    const char* append_at = std::getenv("VEK_TEST_APPEND_AT");
    const char* append_to = std::getenv("VEK_TEST_APPEND_TO");
    if (append_at && append_to && std::strcmp(append_at, point) == 0)
        std::ofstream(append_to, std::ios::app | std::ios::binary) << "late line\r\n";
    if (std::strcmp(point, "archive-done") != 0)
        return;
    const struct {
        const char* variable;
        const char* source;
    } reports[] = {{"VEK_TEST_IO_REPORT", "/proc/self/io"},
                   {"VEK_TEST_STATUS_REPORT", "/proc/self/status"}};
    for (const auto& report : reports) {
        if (const char* path = std::getenv(report.variable)) {
            std::ifstream in(report.source);
            std::ofstream out(path);
            out << in.rdbuf();
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGXFSZ, SIG_IGN);
    vek::set_archiver_crash_hook(at_point);
    return vek::run_archiver(std::vector<std::string>(argv + 1, argv + argc));
}
