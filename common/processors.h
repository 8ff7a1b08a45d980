// How many processors this process may run on.
#pragma once

namespace vek {

// The processors in the process's affinity mask, at least one. A machine
// shared through taskset, a cpuset or a job object gives the process fewer
// than it has, and std::thread::hardware_concurrency() counts them all.
unsigned usable_processors();

} // namespace vek
