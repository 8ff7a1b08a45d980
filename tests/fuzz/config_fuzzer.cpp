// The configuration file's line reader against a plain model of its rules,
// and the round trip of what it read through a save.
#include "config.h"
#include "fuzz_support.h"

#include <optional>
#include <string>

namespace {

// A line runs to the next CR, an LF straight after that CR belongs to the
// line end, any other LF is text and so is a CR straight after such an LF,
// NUL bytes are dropped, Ctrl-Z ends the file.
struct Model {
    std::string_view rest;

    std::optional<std::string> line() {
        if (rest.empty() || rest.front() == '\x1a')
            return std::nullopt;
        std::string text;
        bool after_line_feed = false;
        while (!rest.empty() && rest.front() != '\x1a') {
            char c = rest.front();
            rest.remove_prefix(1);
            if (c == '\r' && !after_line_feed) {
                if (!rest.empty() && rest.front() == '\n')
                    rest.remove_prefix(1);
                break;
            }
            if (c != '\0')
                text += c;
            after_line_feed = c == '\n';
        }
        return text;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vek::fuzz;
    enter_scratch_dir();
    std::string_view input = as_text(data, size);
    put_file("vek.cfg", input);

    vek::Configuration loaded = vek::load_configuration();
    Model model{input};
    std::string home = model.line().value_or("");
    std::string history = model.line().value_or("");
    if (loaded.home_dir != home)
        broken("first line as the rules read it", input);
    if (loaded.history_dir != history)
        broken("second line as the rules read it", input);

    // What was read is written back as two CR LF lines and reads back the
    // same, but for a line that ends in an LF: its CR LF is text by the rules.
    auto ends_in_line_feed = [](const std::string& text) {
        return !text.empty() && text.back() == '\n';
    };
    if (ends_in_line_feed(loaded.home_dir) || ends_in_line_feed(loaded.history_dir))
        return 0;
    vek::save_configuration("", loaded);
    vek::Configuration again = vek::load_configuration();
    if (again.home_dir != loaded.home_dir || again.history_dir != loaded.history_dir)
        broken("save then load gives back what was saved", input);
    return 0;
}
