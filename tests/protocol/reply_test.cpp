#include "protocol/text/log_texts.h"
#include "protocol/text/reply.h"

#include <gtest/gtest.h>

namespace brimal::protocol {
namespace {

struct DescribeCase {
    const char* name;
    Frame packet;
    const char* text;
};

class DescribeTest : public ::testing::TestWithParam<DescribeCase> {};

TEST_P(DescribeTest, DescriptionByFirstByte) {
    EXPECT_EQ(describe(decode(GetParam().packet)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, DescribeTest,
    ::testing::Values(
        DescribeCase{"empty", {}, ""},
        DescribeCase{"link_check", {0x01}, "Получен ответ на проверку связи"},
        DescribeCase{
            "two_packets_first_byte_only", {0x01, 0x01}, "Получен ответ на проверку связи"},
        DescribeCase{"reboot_echo", {0x02}, ""}, DescribeCase{"type_alone", {0x03}, "Тип модуля"},
        // 03, type, version high, version low, minor
        DescribeCase{"type_hamet",
                     {0x03, 0x01, 0x00, 0x02, 0x05},
                     "Тип модуля (ver.2.5): Считыватель Hamet"},
        DescribeCase{"type_version_256",
                     {0x03, 0x01, 0x01, 0x00, 0x00},
                     "Тип модуля (ver.256.0): Считыватель Hamet"},
        DescribeCase{
            "type_brimal2", {0x03, 0x02, 0x00, 0x01, 0x02}, "Тип модуля (ver.1.2): Brimal-2"},
        DescribeCase{
            "type_brimal1", {0x03, 0x03, 0x00, 0x01, 0x02}, "Тип модуля (ver.1.2): Brimal-1"},
        DescribeCase{
            "type_brimal3", {0x03, 0x04, 0xFF, 0xFF, 0xFF}, "Тип модуля (ver.65535.255): Brimal-3"},
        DescribeCase{"type_short_reads_zeros", {0x03, 0x03}, "Тип модуля (ver.0.0): Brimal-1"},
        DescribeCase{"type_unknown", {0x03, 0x05, 0x00, 0x01, 0x02}, ""},
        DescribeCase{"type_zero", {0x03, 0x00}, ""},
        DescribeCase{"serial_alone", {0x04}, "Серийный номер изделия"},
        DescribeCase{"serial_short", {0x04, 0x12}, "Серийный номер изделия"},
        // 04, serial high, serial low
        DescribeCase{"serial", {0x04, 0x12, 0x34}, "Серийный номер изделия: 4660"},
        DescribeCase{"serial_max", {0x04, 0xFF, 0xFF, 0x99}, "Серийный номер изделия: 65535"},
        DescribeCase{"unknown_command", {0x0F}, "Получена неизвестная команда"},
        DescribeCase{"options_set", {0x30}, "Настройки входа установлены"},
        // 31, input, inverted state
        DescribeCase{"input_change", {0x31, 0x02, 0xFE}, "Изменилось состояние входа 2: 1"},
        DescribeCase{"input_change_alone", {0x31}, "Изменилось состояние входа 0: 255"},
        DescribeCase{
            "input_options", {0x31, 0x03, 0xFF, 0x01, 0x05}, "Изменилось состояние входа 3: 0"},
        // 32, inverted states of inputs 0..3
        DescribeCase{
            "states", {0x32, 0xFF, 0xFE, 0x00, 0x7F}, "Состояние входов 0(0) 1(1) 2(255) 3(128)"},
        DescribeCase{"states_alone", {0x32}, "Состояние входов 0(255) 1(255) 2(255) 3(255)"},
        DescribeCase{"states_ignores_sixth_byte",
                     {0x32, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},
                     "Состояние входов 0(0) 1(0) 2(0) 3(0)"},
        DescribeCase{"code_00", {0x00, 0x01}, ""}, DescribeCase{"code_FF", {0xFF}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HexDump, TrailingBlankAfterEveryByte) {
    EXPECT_EQ(hexDump(Frame{0x04, 0x12, 0x34}), "04 12 34 ");
    EXPECT_EQ(hexDump(Frame{0x0A, 0xBC}), "0A BC ");
    EXPECT_EQ(hexDump(Frame{}), "");
}

TEST(LogEntry, SerialReplyExample) {
    const Frame packet{0x04, 0x12, 0x34};
    EXPECT_EQ(logEntry(packet, {2024, 3, 5, 14, 3, 7, 250}),
              "05.03.2024 14:03:07.250\r\nREC: 04 12 34 \r\nСерийный номер изделия: 4660\r\n");
}

TEST(LogEntry, EmptyPacketAndUnknownCode) {
    const LocalTime t{2024, 3, 5, 9, 8, 7, 6};
    EXPECT_EQ(logEntry(Frame{}, t), "05.03.2024 09:08:07.006\r\nREC: \r\n\r\n");
    EXPECT_EQ(logEntry(Frame{0x02}, t, "-"), "05.03.2024 09-08-07.006\r\nREC: 02 \r\n\r\n");
}

TEST(LogEntry, FullReceiveBufferIsDumpedWhole) {
    Frame packet(kReceiveBufferSize);
    for (std::size_t i = 0; i < packet.size(); ++i)
        packet[i] = static_cast<std::uint8_t>(i);
    const std::string entry = logEntry(packet, {});
    const std::string dump = hexDump(packet);
    ASSERT_EQ(dump.size(), kReceiveBufferSize * 3);
    EXPECT_NE(entry.find("REC: " + dump + "\r\n"), std::string::npos);
    EXPECT_EQ(dump.substr(0, 12), "00 01 02 03 ");
    EXPECT_EQ(dump.substr(dump.size() - 6), "27 28 "); // 10024 = 0x2728
}

// A translated table: numbers go where the translation puts them, and a '%'
// that is no placeholder stays as it is.
TEST(LogTexts, TranslatedTableMovesNumbersAndLeavesOtherPercents) {
    LogTexts texts = seedLogTexts();
    texts.inputChange = "%2 on input %1 (100%)";
    texts.inputStates = "%4|%3|%2|%1 %0 %x %";
    texts.moduleType = "%2, v%1";
    texts.hametReader = "reader";
    texts.serial = "no. %1%1";
    texts.received = "in %1<";
    texts.sent = "out %2 at %1";
    setLogTexts(&texts);
    const LocalTime t{2024, 3, 5, 9, 8, 7, 6};
    EXPECT_EQ(describe(decode(Frame{0x31, 0x02, 0xFE})), "1 on input 2 (100%)");
    EXPECT_EQ(describe(decode(Frame{0x32, 0xFF, 0xFE, 0xFF, 0xFF})), "0|0|1|0 %0 %x %");
    EXPECT_EQ(describe(decode(Frame{0x03, 0x01, 0x00, 0x01, 0x02})), "reader, v1.2");
    EXPECT_EQ(describe(decode(Frame{0x04, 0x00, 0x07})), "no. 77");
    EXPECT_EQ(logEntry(Frame{0x30}, t),
              "05.03.2024 09:08:07.006\r\nin 30 <\r\nНастройки входа установлены\r\n");
    EXPECT_EQ(sendStatusText("30", t), "out 30 at 09:08:07.006");
    // The fields stay in the seed's words.
    EXPECT_EQ(std::get<std::string>(fields(decode(Frame{0x03, 0x01, 0x00, 0x01, 0x02}))[1].value),
              "Считыватель Hamet");
    setLogTexts(nullptr);
    EXPECT_EQ(describe(decode(Frame{0x31, 0x02, 0xFE})), "Изменилось состояние входа 2: 1");
}

} // namespace
} // namespace brimal::protocol
