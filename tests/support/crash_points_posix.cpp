/*
 * Ends, stops and measures the calling process by raising signals on itself and copying files from
 * /proc/self.
 */
#include "crash_points.h"

#include <csignal>
#include <fstream>

namespace vek::test {

void end_as_killed() {
    raise(SIGKILL);
    // Keeps the promise of [[noreturn]], as raise is declared to return.
    for (;;) {
    }
}

void stop_until_continued(const char*) {
    raise(SIGSTOP);
}

namespace {

void copy(const char* source, const char* path) {
    std::ifstream in(source);
    std::ofstream out(path);
    out << in.rdbuf();
}

} // namespace

void report_io(const char* path) {
    copy("/proc/self/io", path);
}

void report_memory(const char* path) {
    copy("/proc/self/status", path);
}

void survive_file_size_limit() {
    // With the signal ignored, such a write fails with EFBIG instead.
    std::signal(SIGXFSZ, SIG_IGN);
}

} // namespace vek::test
