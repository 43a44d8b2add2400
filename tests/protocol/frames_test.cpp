#include "protocol/text/frames.h"
#include "protocol/text/texts.h"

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

std::optional<Frame> serviceFrame(Command command) {
    return encode(*serviceRequest(command));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameTest,
    ::testing::Values(FrameCase{"link_check", serviceFrame(Command::LinkCheck), {0x01}, "01"},
                      FrameCase{"reboot", serviceFrame(Command::Reboot), {0x02}, "02"},
                      FrameCase{"module_type", serviceFrame(Command::ModuleType), {0x03}, "03"},
                      FrameCase{"serial_number", serviceFrame(Command::SerialNumber), {0x04}, "04"},
                      FrameCase{"no_frame", std::nullopt, {}, ""}),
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
