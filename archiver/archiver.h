// pkzip [-ex] [-m] ARCHIVE PATTERN...: packs the files that the patterns
// name into a zip archive, each under its bare name.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vek {

struct ArchiverOptions {
    bool maximum = false; // -ex: deflate harder, as the processors allow
    bool move = false;    // -m: delete the files once they are safely stored
    std::string archive;
    std::vector<std::string> patterns;
};

// The options, or nothing when the command line is not one pkzip takes.
std::optional<ArchiverOptions> parse_archiver_arguments(const std::vector<std::string>& arguments);

// Runs pkzip; the exit status: 0 when everything was done, 1 otherwise.
int run_archiver(const std::vector<std::string>& arguments);

} // namespace vek
