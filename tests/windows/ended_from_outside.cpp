// Begins (its start marker is written) and is ended at once with status 0,
// as wine ends a client that went away: its parent sees success and its end
// marker is missing.
#include <windows.h>

int main() {
    TerminateProcess(GetCurrentProcess(), 0);
    return 1;
}
