// A command interpreter for tests: it appends its arguments to the file that
// VEK_TEST_RECORD names (each ended by NUL, the invocation by LF) and, when
// VEK_TEST_FORWARD names one, hands over to the real interpreter.
#include <cstdio>
#include <cstdlib>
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
    if (const char* forward = std::getenv("VEK_TEST_FORWARD")) {
        argv[0] = const_cast<char*>(forward);
        execv(forward, argv);
        return 127;
    }
    return 0;
}
