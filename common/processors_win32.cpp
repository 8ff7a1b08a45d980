#include "processors.h"

#include <windows.h>

#include <bitset>

namespace vek {

unsigned usable_processors() {
    // The mask covers the process's processor group, all that its threads
    // are given unless they ask for another.
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
        return 1;
    const auto count = std::bitset<sizeof(DWORD_PTR) * 8>(process).count();
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

} // namespace vek
