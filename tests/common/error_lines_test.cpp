// How a JOURNAL_STREAM value is read: the stream it names, and nothing else.
#include "error_lines.h"

#include <cstdint>
#include <gtest/gtest.h>

// Each value is held against device 8 and inode 12345. Numbers compare by value, so leading zeros
// still match, while 18446744073709551624 is 2^64 + 8 and would come out as 8 if the reading
// wrapped round.
TEST(JournalStream, NamesOnlyTheStreamOfItsDeviceAndInode) {
    struct {
        const char* value;
        bool names;
    } cases[] = {
        {"8:12345", true},    {"8:12346", false},
        {"9:12345", false},   {"", false},
        {"8:", false},        {":12345", false},
        {"8", false},         {"8:12345x", false},
        {"x8:12345", false},  {" 8:12345", false},
        {"8:12345:1", false}, {"+8:12345", false},
        {"8:-12345", false},  {"08:012345", true},
        {"8;12345", false},   {"18446744073709551624:12345", false}, // past 64 bits
    };
    for (const auto& c : cases)
        EXPECT_EQ(vek::names_journal_stream(c.value, 8, 12345), c.names) << c.value;
    // The largest 64-bit device number is still in range.
    EXPECT_TRUE(vek::names_journal_stream("18446744073709551615:1", UINT64_MAX, 1));
}
