/*
 * Checks the query callback handed out for identifier 1: which types it answers, how many bytes it
 * writes, and that a refused call leaves the buffer alone.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "interface/apiext.h"
#include "zr_demux_dv.h"

TEST(ApiExt, OnlyIdentifierOneGivesTheCallback) {
    EXPECT_NE(dv_demuxGetAPIExt(1), nullptr);
    for (int32_t id : {0, 2, -1, 5, INT32_MIN, INT32_MAX}) EXPECT_EQ(dv_demuxGetAPIExt(id), nullptr);
}

TEST(ApiExt, QueriesWriteExactlyTheirBytes) {
    const dv_apiext_fn query = dv_demuxGetAPIExt(1);
    struct Case {
        int32_t type;
        const char *text;
        size_t bytes;
    };
    const int32_t one = 1;
    char oneBytes[4];
    // The integer is compared as raw bytes, in the host's byte order.
    std::memcpy(oneBytes, &one, 4);
    for (const Case c : {Case{3, oneBytes, 4}, Case{4, "8.5.0.40805", 11},
                         Case{5, "ZRPLATFORM_X64", 14}}) {
        unsigned char buffer[16];
        // The strings come without a closing zero: byte 11 or 14 must still hold this fill.
        std::memset(buffer, 0xFF, sizeof buffer);
        ASSERT_EQ(query(c.type, buffer), 0) << c.type;
        EXPECT_EQ(std::memcmp(buffer, c.text, c.bytes), 0) << c.type;
        for (size_t i = c.bytes; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0xFF) << c.type;
    }
}

TEST(ApiExt, FailuresWriteNothing) {
    const dv_apiext_fn query = dv_demuxGetAPIExt(1);
    for (int32_t type : {3, 4, 5, 9}) EXPECT_EQ(query(type, nullptr), 1);
    unsigned char buffer[16];
    std::memset(buffer, 0xFF, sizeof buffer);
    for (int32_t type : {0, 1, 2, 6, 9, -3}) EXPECT_EQ(query(type, buffer), 1);
    for (unsigned char b : buffer) EXPECT_EQ(b, 0xFF);
}

// The name has 14 characters, so 14 bytes are refused with the first byte unchanged, while 15 hold
// it with its zero and byte 15 keeps its fill.
TEST(ApiExt, PlatformStringNeedsRoomForItsZero) {
    char dest[20];
    std::memset(dest, 'x', sizeof dest);
    EXPECT_EQ(dv_platformstring(dest, 14), 1);
    EXPECT_EQ(dest[0], 'x');
    EXPECT_EQ(dv_platformstring(dest, 15), 0);
    EXPECT_STREQ(dest, "ZRPLATFORM_X64");
    EXPECT_EQ(dest[15], 'x');
}
