// pkzip's command line: arguments (cut at NUL bytes) are taken exactly when
// they are switches -ex and -m in any case, then an archive and at least one
// pattern; the archive and patterns are the arguments as given.
#include "archiver.h"
#include "dos_name.h"
#include "fuzz_support.h"

#include <string>
#include <vector>

namespace {

using vek::fuzz::broken;

std::vector<std::string> split_at_nul(std::string_view input) {
    std::vector<std::string> arguments;
    size_t start = 0;
    for (;;) {
        size_t end = input.find('\0', start);
        arguments.emplace_back(input.substr(start, end - start));
        if (end == std::string_view::npos)
            return arguments;
        start = end + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = vek::fuzz::as_text(data, size);
    std::vector<std::string> arguments = split_at_nul(input);
    std::optional<vek::ArchiverOptions> options = vek::parse_archiver_arguments(arguments);

    size_t i = 0;
    bool maximum = false, move = false, unknown = false;
    for (; i < arguments.size() && arguments[i].starts_with('-'); ++i) {
        if (vek::equal_ignoring_case(arguments[i], "-ex"))
            maximum = true;
        else if (vek::equal_ignoring_case(arguments[i], "-m"))
            move = true;
        else {
            unknown = true;
            break;
        }
    }
    bool taken = !unknown && arguments.size() >= i + 2;
    if (options.has_value() != taken)
        broken("a command line is taken exactly when it has the form", input);
    if (!options)
        return 0;
    if (options->maximum != maximum || options->move != move)
        broken("the switches are the ones given", input);
    if (options->archive != arguments[i])
        broken("the archive is the first argument after the switches", input);
    if (options->patterns != std::vector<std::string>(arguments.begin() + i + 1, arguments.end()))
        broken("the patterns are the remaining arguments", input);
    return 0;
}
