// What the file system layer's twins share.
#include "file_system.h"

#include "dos_error.h"

#include <thread>

namespace vek {

bool keep_trying(const std::function<bool()>& attempt, std::chrono::milliseconds limit) {
    constexpr std::chrono::milliseconds pause{50};
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The attempt comes before the clock check, so even a zero limit gets one try. With a
        // limit of 120 ms and quick attempts, tries fall near 0, 50, 100 and 150 ms.
        if (attempt())
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(pause);
    }
}

std::string removing_name(std::string_view name) {
    return "." + std::string(name) + ".removing";
}

std::optional<std::string> name_behind_removing(std::string_view hidden) {
    constexpr std::string_view end = ".removing";
    // The name between the dot and the ending must not be empty: "..removing" (10 characters) is
    // refused, ".A.removing" (11) gives "A".
    if (hidden.size() <= end.size() + 1 || hidden.front() != '.' || !hidden.ends_with(end))
        return std::nullopt;
    return std::string(hidden.substr(1, hidden.size() - 1 - end.size()));
}

std::string passing_name(std::string_view name, std::string_view suffix) {
    return "." + std::string(name) + "." + std::string(suffix);
}

bool is_passing_name(std::string_view found, std::string_view name) {
    // The length test must come first, as it keeps the later index in range. For "LOG" it asks 3 +
    // 2 + 6 = 11 characters, as in ".LOG.a1B2c3"; the suffix's characters are not checked.
    return found.size() == name.size() + 2 + passing_suffix_length && found.front() == '.' &&
           found.substr(1, name.size()) == name && found[name.size() + 1] == '.';
}

File::File(File&& other) noexcept : native_(other.native_) {
    other.native_ = closed;
}

File& File::operator=(File&& other) noexcept {
    // Without this test, moving a file onto itself would close it.
    if (this != &other) {
        close();
        native_ = other.native_;
        other.native_ = closed;
    }
    return *this;
}

File::~File() {
    close();
}

std::vector<std::string> list_directory(const std::string& host_path) {
    try {
        return Directory::open(host_path).list();
    } catch (const DosError&) {
        return {};
    }
}

} // namespace vek
