#include "crash_points.h"
#include "start_marker.h"

#include <windows.h>

#include <fstream>
#include <string>

namespace vek::test {

// Killed on purpose: the end is marked, so that the tests tell it from one
// that wine gave.
void end_as_killed() {
    mark_end();
    TerminateProcess(GetCurrentProcess(), 128 + 9);
    for (;;) {
    }
}

void stop_until_continued(const char* go) {
    // The unnamed stream is closed at once, so the file exists before the wait begins.
    std::ofstream(std::string(go) + ".reached");
    while (GetFileAttributesA(go) == INVALID_FILE_ATTRIBUTES)
        Sleep(10);
}

void report_io(const char* path) {
    IO_COUNTERS counts{};
    GetProcessIoCounters(GetCurrentProcess(), &counts);
    std::ofstream(path) << "rchar: " << counts.ReadTransferCount << "\n"
                        << "wchar: " << counts.WriteTransferCount << "\n";
}

void report_memory(const char*) {}

void survive_file_size_limit() {}

} // namespace vek::test
