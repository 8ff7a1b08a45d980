#include "clock.h"

namespace vek {

std::tm local_time(std::time_t moment) {
    std::tm local{};
    localtime_s(&local, &moment);
    return local;
}

} // namespace vek
