// pkzip for the tests alone: killed at the point that VEK_TEST_CRASH_AT
// names, stopped at the one VEK_TEST_STOP_AT names (on Windows, until the
// file VEK_TEST_GO names exists); at the point VEK_TEST_APPEND_AT names, a
// line is appended to the file VEK_TEST_APPEND_TO names, as a writer busy
// with it would; when the archive is done, it copies its own I/O counts to
// the file VEK_TEST_IO_REPORT names and its memory figures to
// VEK_TEST_STATUS_REPORT.
#include "archiver.h"
#include "crash_hook.h"
#include "crash_points.h"

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

bool is(const char* variable, const char* point) {
    const char* value = std::getenv(variable);
    return value && std::strcmp(value, point) == 0;
}

void at_point(const char* point) {
    if (is("VEK_TEST_CRASH_AT", point))
        vek::test::end_as_killed();
    if (is("VEK_TEST_STOP_AT", point)) {
        const char* go = std::getenv("VEK_TEST_GO");
        vek::test::stop_until_continued(go ? go : "go");
    }
    const char* append_to = std::getenv("VEK_TEST_APPEND_TO");
    if (append_to && is("VEK_TEST_APPEND_AT", point))
        std::ofstream(append_to, std::ios::app | std::ios::binary) << "late line\r\n";
    if (std::strcmp(point, "archive-done") != 0)
        return;
    if (const char* path = std::getenv("VEK_TEST_IO_REPORT"))
        vek::test::report_io(path);
    if (const char* path = std::getenv("VEK_TEST_STATUS_REPORT"))
        vek::test::report_memory(path);
}

} // namespace

int main(int argc, char** argv) {
    vek::test::survive_file_size_limit();
    vek::set_archiver_crash_hook(at_point);
    return vek::run_archiver(std::vector<std::string>(argv + 1, argv + argc));
}
