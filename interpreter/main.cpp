#include "interpreter.h"

#include "process.h"

int main(int argc, char** argv) {
    // A file-size limit must end in "disk full" and a roll-back, not a kill.
    vek::survive_file_size_limit();
    // TYPE without a target shows a file byte for byte.
    vek::standard_output_as_bytes();
    return vek::run_interpreter(std::vector<std::string>(argv + 1, argv + argc));
}
