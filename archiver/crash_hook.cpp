/*
 * Holds one process-wide hook that reached() calls, doing nothing while it is null.
 */
#include "crash_hook.h"

namespace vek {
namespace {

ArchiverCrashHook crash_hook = nullptr;

} // namespace

void reached(const char* point) {
    if (crash_hook)
        crash_hook(point);
}

void set_archiver_crash_hook(ArchiverCrashHook hook) {
    crash_hook = hook;
}

} // namespace vek
