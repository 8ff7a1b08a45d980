/*
 * Runs part 0 on the calling thread and the others on threads of their own, all joined before the
 * faults are returned.
 */
#include "in_parts.h"

#include <system_error>
#include <thread>

namespace vek {

std::vector<std::exception_ptr> run_in_parts(std::size_t parts,
                                             const std::function<void(std::size_t)>& work) {
    std::vector<std::exception_ptr> faults(parts);
    auto run_part = [&](std::size_t part) {
        try {
            work(part);
        } catch (...) {
            // An exception that left a thread would end the program; each part writes only its own
            // slot, so no lock is needed.
            faults[part] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    std::size_t part = 1;
    try {
        for (; part < parts; ++part)
            threads.emplace_back(run_part, part);
    } catch (const std::system_error&) {
        // No thread to spare: the rest runs here.
    }
    if (parts > 0)
        run_part(0);
    // If part 3 of 5 got no thread, 3 and 4 run here after part 0.
    for (std::size_t rest = part; rest < parts; ++rest)
        run_part(rest);
    for (std::thread& thread : threads)
        thread.join();
    return faults;
}

} // namespace vek
