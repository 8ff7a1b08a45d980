// What a typed line gives as a reply: blanks and tabs in front are skipped, a
// double quote starts a quoted reply, else the reply runs to a comma or the
// line's end without its trailing blanks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vek {

// The longest line a reply is typed in.
inline constexpr std::size_t reply_line_length = 255;

inline constexpr std::string_view redo_from_start = "Redo from start";

// The reply of a typed line, or nothing when anything but blanks follows the
// reply and the line must be typed again.
std::optional<std::string> reply_from_line(std::string_view line);

} // namespace vek
