// A command interpreter for tests: it appends its arguments to the file that
// VEK_TEST_RECORD names (each ended by NUL, the invocation by LF), notes its
// start in the event log when VEK_TEST_EVENTS names one and, when
// VEK_TEST_FORWARD names one, hands over to the real interpreter.
#include "event_log.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    if (const char* record = std::getenv("VEK_TEST_RECORD")) {
        if (FILE* out = std::fopen(record, "ab")) {
            for (int i = 1; i < argc; ++i) {
                std::fputs(argv[i], out);
                std::fputc('\0', out);
            }
            std::fputc('\n', out);
            std::fclose(out);
        }
    }
    std::string command = "command";
    for (int i = 1; i < argc; ++i)
        command += std::string(" ") + argv[i];
    vek::test::log_event(command);
    if (const char* forward = std::getenv("VEK_TEST_FORWARD")) {
        argv[0] = const_cast<char*>(forward);
        execv(forward, argv);
        return 127;
    }
    return 0;
}
