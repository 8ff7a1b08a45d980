/*
 * Draws a percentage on one terminal line and redraws it in place, from begin() through advance()
 * to end(), which blanks it; totals up to long_entry show nothing.
 */
#include "progress.h"

#include <cstdio>

namespace vek {

void Progress::begin(const std::string& told, std::uint64_t total) {
    end();
    if (!shown_ || total <= long_entry)
        return;
    showing_ = true;
    told_ = told;
    total_ = total;
    percent_ = -1;
    show(0);
}

void Progress::advance(std::uint64_t done) {
    if (!showing_)
        return;
    const std::uint64_t percent = done >= total_ ? 100 : done * 100 / total_;
    show(static_cast<int>(percent));
}

void Progress::end() {
    if (!showing_)
        return;
    showing_ = false;
    std::printf("\r%*s\r", static_cast<int>(width_), "");
    std::fflush(stdout);
}

void Progress::show(int percent) {
    if (percent == percent_)
        return;
    percent_ = percent;
    const int written = std::printf("\r%s %3d%%", told_.c_str(), percent);
    // The leading carriage return is counted but takes no column: "abc" at 5 percent prints 9
    // characters and is 8 wide.
    if (written > 1)
        width_ = static_cast<std::size_t>(written - 1);
    std::fflush(stdout);
}

} // namespace vek
