#include "archiver.h"

#include "process.h"

int main(int argc, char** argv) {
    // A file-size limit must end in "disk full" and a roll-back, not a kill.
    vek::survive_file_size_limit();
    vek::return_freed_memory_at_once();
    return vek::run_archiver(std::vector<std::string>(argv + 1, argv + argc));
}
