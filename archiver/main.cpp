#include "archiver.h"

#include <csignal>

int main(int argc, char** argv) {
    // A file-size limit must end in "disk full" and a roll-back, not a kill.
    std::signal(SIGXFSZ, SIG_IGN);
    return vek::run_archiver(std::vector<std::string>(argv + 1, argv + argc));
}
