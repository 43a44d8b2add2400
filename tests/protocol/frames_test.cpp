#include "protocol/frames.h"
#include "protocol/texts.h"

#include <gtest/gtest.h>

namespace brimal::protocol {
namespace {

struct FrameCase {
    const char* name;
    std::optional<Frame> frame;
    Frame bytes; // expected bytes; ignored when no frame is expected
    const char* hex;
};

class FrameTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameTest, BytesAndHexText) {
    const FrameCase& c = GetParam();
    if (c.bytes.empty()) {
        EXPECT_FALSE(c.frame.has_value());
    } else {
        ASSERT_TRUE(c.frame.has_value());
        EXPECT_EQ(*c.frame, c.bytes);
        EXPECT_LE(c.frame->size(), 4u);
    }
    EXPECT_EQ(frameHexText(c.frame), c.hex);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameTest,
    ::testing::Values(
        FrameCase{"link_check", serviceFrame(1), {0x01}, "01"},
        FrameCase{"reboot", serviceFrame(2), {0x02}, "02"},
        FrameCase{"module_type", serviceFrame(3), {0x03}, "03"},
        FrameCase{"serial_number", serviceFrame(4), {0x04}, "04"},
        // 0x30: code, input, processing, duration
        FrameCase{"set_options", inputFrame(0, 2, true, 5), {0x30, 0x02, 0x01, 0x05}, "30 02 01 05"},
        FrameCase{"set_options_all_zero", inputFrame(0, 0, false, 0), {0x30, 0x00, 0x00, 0x00},
                  "30 00 00 00"},
        FrameCase{"duration_255", inputFrame(0, 1, false, 255), {0x30, 0x01, 0x00, 0xFF},
                  "30 01 00 FF"},
        FrameCase{"duration_256_wraps", inputFrame(0, 1, false, 256), {0x30, 0x01, 0x00, 0x00},
                  "30 01 00 00"},
        FrameCase{"duration_300_wraps", inputFrame(0, 3, true, 300), {0x30, 0x03, 0x01, 0x2C},
                  "30 03 01 2C"},
        FrameCase{"duration_1000_wraps", inputFrame(0, 3, true, 1000), {0x30, 0x03, 0x01, 0xE8},
                  "30 03 01 E8"},
        FrameCase{"input_low_eight_bits", inputFrame(1, 0x105, false, 0), {0x31, 0x05}, "31 05"},
        // 0x31: code, input
        FrameCase{"get_options", inputFrame(1, 3, true, 77), {0x31, 0x03}, "31 03"},
        FrameCase{"get_states", inputFrame(2, 3, true, 77), {0x32}, "32"},
        FrameCase{"no_item_selected", inputFrame(-1, 1, true, 5), {}, ""},
        FrameCase{"index_past_list", inputFrame(3, 1, true, 5), {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SendStatus, TextAndTimeFormat) {
    const LocalTime t{2024, 3, 5, 14, 3, 7, 125};
    EXPECT_EQ(sendStatusText("03", t), "SEND [14:03:07.125]: 03");
    EXPECT_EQ(sendStatusText("30 02 01 05", t), "SEND [14:03:07.125]: 30 02 01 05");
    // No list item selected: nothing after the colon and blank.
    EXPECT_EQ(sendStatusText("", t), "SEND [14:03:07.125]: ");
    // The system's time separator replaces each ':' but not the '.' before milliseconds.
    EXPECT_EQ(sendStatusText("03", t, "."), "SEND [14.03.07.125]: 03");
    EXPECT_EQ(shortTimeText({2024, 1, 1, 0, 0, 0, 0}), "00:00:00.000");
    EXPECT_EQ(shortTimeText({2024, 1, 1, 23, 59, 59, 9}), "23:59:59.009");
}

TEST(LogDate, DayMonthYearAndTrailingBlank) {
    EXPECT_EQ(logDateText({2024, 3, 5, 14, 3, 7, 250}), "05.03.2024 ");
    EXPECT_EQ(logDateText({2026, 12, 31, 0, 0, 0, 0}), "31.12.2026 ");
}

} // namespace
} // namespace brimal::protocol
