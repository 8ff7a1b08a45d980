/*
 * Checks how one typed line becomes a reply or a call for "Redo from start", by a table of lines
 * given straight to reply_from_line with no console in between.
 */
#include "reply_rules.h"

#include <gtest/gtest.h>

using namespace vek;

namespace {

struct ReplyCase {
    std::string line;
    std::optional<std::string> reply; // nothing: "Redo from start"
};

} // namespace

TEST(ReplyRules, TypedLineGivesReplyOrRedo) {
    const std::string long_line(255, 'x');
    // Blanks and tabs go from the front, but only blanks from the end. A leading quote keeps
    // commas and blanks up to the closing quote or the end of the line; behind the closing quote
    // only blanks may follow.
    const std::vector<ReplyCase> cases = {
        {"", ""},
        {"   ", ""},
        {"\t \t", ""},
        {"C:\\MAILER\\", "C:\\MAILER\\"},
        {"  \tC:\\MAILER\\", "C:\\MAILER\\"},
        {"C:\\MAILER\\   ", "C:\\MAILER\\"},
        {"two words  here ", "two words  here"},
        {"trailing tab\t", "trailing tab\t"},
        {"a,b", std::nullopt},
        {"a,", std::nullopt},
        {",", std::nullopt},
        {"a ,  ", std::nullopt},
        {"\"quoted, with comma\"", "quoted, with comma"},
        {"  \"  blanks kept  \"", "  blanks kept  "},
        {"\"closed\"   ", "closed"},
        {"\"closed\" x", std::nullopt},
        {"\"closed\",x", std::nullopt},
        {"\"closed\"\t", std::nullopt},
        {"\"unclosed, to the end  ", "unclosed, to the end  "},
        {"\"", ""},
        {"\"\"", ""},
        {"mid\"quote\"", "mid\"quote\""},
        {long_line, long_line},
        {"  " + long_line, long_line},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE("line: [" + c.line + "]");
        EXPECT_EQ(reply_from_line(c.line), c.reply);
    }
}
