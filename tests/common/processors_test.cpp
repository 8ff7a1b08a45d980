// pkzip shares its deflating among the processors it may run on: held to
// fewer than the machine has (taskset, a cpuset), it must count only those.
#include "processors.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <optional>
#include <thread>

namespace {

// What usable_processors() tells a thread held to the first `count` of the
// processors the test may run on; nothing when it has fewer.
std::optional<unsigned> seen_when_held_to(int count) {
    std::optional<unsigned> seen;
    // A thread of its own: the affinity set is the calling thread's, and the
    // other tests keep theirs.
    std::thread held([&] {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < count)
            return;
        cpu_set_t first;
        CPU_ZERO(&first);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &first);
                ++taken;
            }
        }
        if (sched_setaffinity(0, sizeof first, &first) == 0)
            seen = vek::usable_processors();
    });
    held.join();
    return seen;
}

TEST(Processors, AProcessHeldToFewerProcessorsCountsOnlyThose) {
    std::optional<unsigned> one = seen_when_held_to(1);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(*one, 1u);
    if (std::optional<unsigned> two = seen_when_held_to(2)) {
        EXPECT_EQ(*two, 2u);
    }
}

TEST(Processors, AProcessFreeToRunAnywhereCountsEveryProcessorItMayUse) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(vek::usable_processors(), static_cast<unsigned>(CPU_COUNT(&allowed)));
}

} // namespace
