/*
 * Breaks a time down into local calendar fields with localtime_r, which fills the caller's own
 * buffer.
 */
#include "clock.h"

namespace vek {

std::tm local_time(std::time_t moment) {
    std::tm local{};
    localtime_r(&moment, &local);
    return local;
}

} // namespace vek
