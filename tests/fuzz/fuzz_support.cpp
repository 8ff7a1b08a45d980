/*
 * Gives a fuzzer process its own directory to work in, writes files there and stops the process
 * with a report when a rule is broken. The directory is made and entered on the first call only;
 * later calls just return its path. Relative paths given to put_file land in the current
 * directory, so enter_scratch_dir has to run first.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vek::fuzz {

const std::string& enter_scratch_dir() {
    static const std::string path = [] {
        const char* base = std::getenv("VEK_FUZZ_TMPDIR");
        struct stat st;
        std::string root = base && *base                                       ? base
                           : stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm"
                                                                               : "/tmp";
        std::string pattern = root + "/vek-fuzz-XXXXXX";
        // mkdtemp fills in the X's in place, so pattern then holds the real name.
        if (!mkdtemp(pattern.data()) || chdir(pattern.c_str()) != 0) {
            std::perror("scratch directory");
            std::abort();
        }
        char* real = realpath(pattern.c_str(), nullptr);
        std::string result = real ? real : pattern;
        std::free(real);
        return result;
    }();
    return path;
}

void put_file(const std::string& path, std::string_view bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(path.c_str());
        std::abort();
    }
    while (!bytes.empty()) {
        // write may take only part of the bytes, so the loop goes on with the rest.
        ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written <= 0) {
            std::perror(path.c_str());
            std::abort();
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    close(fd);
}

void broken(const char* rule, std::string_view input) {
    std::fprintf(stderr, "broken rule: %s\ninput (%zu bytes):", rule, input.size());
    // The dump stops at 256 bytes, though the size above is the full one. With unsigned char, 0xff
    // prints as "ff" and is not sign-extended.
    for (unsigned char c : input.substr(0, 256))
        std::fprintf(stderr, " %02x", c);
    std::fprintf(stderr, "\n");
    std::abort();
}

} // namespace vek::fuzz
