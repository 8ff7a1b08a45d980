#include "processors.h"

#include <sched.h>

#include <cerrno>
#include <cstddef>

namespace vek {

unsigned usable_processors() {
    // A fixed cpu_set_t holds 1024 processors; a machine with more refuses
    // it with EINVAL, and a set twice as large is tried.
    for (int size = CPU_SETSIZE; size <= (1 << 16); size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (!set)
            return 1;
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        CPU_ZERO_S(bytes, set);
        const bool got = sched_getaffinity(0, bytes, set) == 0;
        const int count = got ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (got)
            return count > 0 ? static_cast<unsigned>(count) : 1;
        if (errno != EINVAL)
            break;
    }
    return 1;
}

} // namespace vek
