// The extra field and comment an entry keeps from its index record: what is
// written back into the index must be the bytes read, zero bytes included.
#include "packed_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vek;

TEST(PackedBytes, KeepsTheBytesAssignedCopiedAndMoved) {
    const std::vector<std::vector<std::uint8_t>> cases = {
        {}, {0x00}, {0x55, 0x54, 0x00, 0x05, 0xff}, std::vector<std::uint8_t>(70000, 0xab)};
    for (const std::vector<std::uint8_t>& bytes : cases) {
        PackedBytes packed;
        packed.assign(bytes.data(), bytes.data() + bytes.size());
        EXPECT_EQ(packed.size(), bytes.size());
        EXPECT_EQ(packed.empty(), bytes.empty());
        EXPECT_EQ(packed.vector(), bytes);
        PackedBytes copy = packed;
        EXPECT_EQ(copy.vector(), bytes);
        EXPECT_EQ(copy, packed);
        PackedBytes moved = std::move(copy);
        EXPECT_EQ(moved.vector(), bytes);
        copy = moved; // a moved-from value takes a copy again
        EXPECT_EQ(copy.vector(), bytes);
    }
}

TEST(PackedBytes, ReadsBackAsTheTextItHeld) {
    const std::string comment("its own\0comment", 15);
    PackedBytes packed(comment);
    EXPECT_EQ(packed.text(), comment);
    packed = PackedBytes();
    EXPECT_EQ(packed.text(), "");
    EXPECT_EQ(packed.data(), nullptr); // nothing held for an empty one
}
