// The points where a crash matters most, for the crash tests: the run says
// each one as it passes it, and a test build stops or kills itself there.
#pragma once

namespace vek {

// Called at each point with the point's name; only a test build sets one.
using ArchiverCrashHook = void (*)(const char* point);
void set_archiver_crash_hook(ArchiverCrashHook hook);

// The run has reached `point`.
void reached(const char* point);

} // namespace vek
