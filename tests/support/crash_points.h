// What the test builds of the programs do at a point a test names, on
// either system: end as a kill ends them, stop until continued, report
// what the process read and wrote.
#pragma once

namespace vek::test {

// Ends the process at once, as SIGKILL would: nothing more is written, its
// exit status is 128 + 9.
[[noreturn]] void end_as_killed();

// Stops the process until it is continued (SIGSTOP, SIGCONT). Windows has no
// such stop: there it makes the file `go` with ".reached" added and waits
// until the file `go` exists.
void stop_until_continued(const char* go);

// Copies the process's counts of bytes read and written to `path`, as
// /proc/self/io words them; on Windows, the transfer counts only.
void report_io(const char* path);

// Copies the process's memory figures to `path`, as /proc/self/status words
// them; nothing on Windows.
void report_memory(const char* path);

// Keeps a write past a file-size limit from ending the process.
void survive_file_size_limit();

} // namespace vek::test
