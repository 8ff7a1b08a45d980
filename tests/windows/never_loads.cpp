// Imports from a DLL that is built apart and never put beside it, so that
// the system ends it while it loads, before its main: a program that never
// began, as a parent sees it.
#include <cstdio>

__declspec(dllimport) int left_behind();

int main() {
    std::printf("%d\n", left_behind());
    return 0;
}
