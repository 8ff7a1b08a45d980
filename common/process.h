// Starting an outside program and waiting for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vek {

// Runs the program at `path` with `arguments` (argv[0] is `path`), inheriting
// the standard streams and the environment, and waits until it has ended.
// Windows takes one command line: the quoted path, then the arguments
// joined by blanks as they are, with no quoting added; the child's PATH
// there gets this program's own folder appended, so that it finds the
// bundled programs.
// Gives its exit status (128 + the signal when a signal ended it); throws
// DosError when it cannot be started.
int run_program(const std::string& path, const std::vector<std::string>& arguments);

// Whether an exit status from run_program says that the system ended the
// program rather than the program itself: on Windows a status in the
// system's error or warning range (0xC0000000 and 0x80000000 up: it could
// not load, a fault, a breakpoint, a break). On Linux none is told: a
// signal gives 128 + the signal, which a program may exit with as well, and
// a program that cannot be started fails run_program itself.
bool ended_by_system(int status);

// The line that tells of such an end of the program at `path`, by its file
// name and the status (an interpreter may give a program's it ran as its
// own); nothing for any other end.
std::optional<std::string> system_end_line(const std::string& path, int status);

// An entry of this program's environment, which the programs it starts
// inherit, set to `value` while this lives ("" leaves it out) and put back
// as it was when this goes.
class EnvironmentEntry {
  public:
    EnvironmentEntry(std::string name, const std::string& value);
    ~EnvironmentEntry();
    EnvironmentEntry(const EnvironmentEntry&) = delete;
    EnvironmentEntry& operator=(const EnvironmentEntry&) = delete;

  private:
    std::string name_;
    std::optional<std::string> before_;
};

// A screen that went away or a file past the size limit fails the write
// that meets it ("Disk full") instead of ending the program unreported.
void survive_write_failures();
// Only the file size limit: a write past it fails as a full disk does.
void survive_file_size_limit();

// Large blocks freed go back to the system at once. Otherwise the C library
// keeps each thread's freed buffers and compressors for its next ones, and a
// program whose work moves from thread to thread holds many times the
// memory its work needs.
void return_freed_memory_at_once();

// The directory that holds the running executable, with a trailing "/" (or
// "\" on Windows).
std::string own_executable_dir();

// Standard output carries bytes as they are: Windows would otherwise turn
// each LF written through the C library into CR LF.
void standard_output_as_bytes();

// What separates the directories of a PATH value.
char path_list_separator();

// The directories that a PATH value names, in order, empty ones left out.
std::vector<std::string> path_directories(std::string_view search_path);

// The file names a command's word may find a program under: the word
// itself, and on Windows the word with a program's extension added.
std::vector<std::string> program_file_names(std::string_view word);

// Where one of the bundled programs ("command", "pkzip") lies as installed
// beside the running one.
std::string bundled_program(const std::string& name);

} // namespace vek
