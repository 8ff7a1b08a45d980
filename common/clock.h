// The local calendar time of a moment, as the system's time zone rules give it.
#pragma once

#include <ctime>

namespace vek {

std::tm local_time(std::time_t moment);

} // namespace vek
