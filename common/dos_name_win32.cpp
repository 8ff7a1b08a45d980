// Names on Windows are the system's own: drive letters and "\" work, and
// the file system itself ignores case.
#include "dos_name.h"

namespace vek {

std::optional<std::string> host_path(std::string_view dos_name) {
    return std::string(dos_name);
}

} // namespace vek
