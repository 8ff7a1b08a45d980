// The configuration file: two lines, the mailer's home directory prefix and
// the history directory prefix, each ended by CR LF.
#pragma once

#include <string>
#include <string_view>

namespace vek {

struct Configuration {
    std::string home_dir;
    std::string history_dir;
};

// The file's name. Where a directory holds several case variants of it, both
// programs take the same one: the variant of exactly this name, else the
// first in byte order.
inline constexpr std::string_view configuration_name = "vek.cfg";

// Reads the configuration file of the current directory. Its open, its two
// line reads and its close each fail on their own: a field whose read fails
// stays empty, so a missing file gives two empty prefixes. A link under the
// name is no configuration. Never throws.
Configuration load_configuration();

// Writes the configuration file named by `config_dir` followed by "vek.cfg",
// replacing an existing one as a whole: a failure leaves the earlier file as
// it was. A link, a directory or a read-only file under the name is refused
// and stays. Throws DosError with the condition's words.
void save_configuration(std::string_view config_dir, const Configuration& configuration);

} // namespace vek
