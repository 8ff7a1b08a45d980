/*
 * Cuts a reply out of one typed line in a single pass without state: leading blanks go first, then
 * the first character left chooses between the quoted and the plain form.
 */
#include "reply_rules.h"

namespace vek {
namespace {

constexpr char blank = ' ';
constexpr char tab = '\t';
constexpr char quote = '"';
constexpr char comma = ',';

bool only_blanks(std::string_view rest) {
    return rest.find_first_not_of(blank) == std::string_view::npos;
}

} // namespace

std::optional<std::string> reply_from_line(std::string_view line) {
    constexpr char leading[] = {blank, tab};
    size_t start = line.find_first_not_of(std::string_view(leading, sizeof leading));
    // An empty or blank line is a valid empty reply, not a request to type again.
    if (start == std::string_view::npos)
        return std::string();
    line.remove_prefix(start);

    if (line.front() == quote) {
        line.remove_prefix(1);
        size_t close = line.find(quote);
        if (close == std::string_view::npos)
            return std::string(line);
        // "a,b" in quotes gives a,b, while "a" followed by x is refused.
        if (!only_blanks(line.substr(close + 1)))
            return std::nullopt;
        return std::string(line.substr(0, close));
    }

    // A comma ends the reply, and it is more than blanks after it.
    if (line.find(comma) != std::string_view::npos)
        return std::nullopt;
    size_t last = line.find_last_not_of(blank);
    return std::string(line.substr(0, last + 1));
}

} // namespace vek
