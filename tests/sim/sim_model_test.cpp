// The module's rules without sockets or timers: requests in, packets out, and
// bounce suppression with time passed in.
#include "protocol/module.h"
#include "protocol/text/frames.h"
#include "sim/module_model.h"
#include "sim/options.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace brimal::sim {
namespace {

using protocol::Frame;
using Inputs = std::array<InputSetup, protocol::kInputCount>;

constexpr ModuleIdentity kIdentity{3, 1, 2, 4660};

// The bytes that answer one frame; empty when none go out.
Frame answer(ModuleModel& model, const Frame& frame, bool* reboots = nullptr) {
    const ModuleModel::Outcome outcome = model.handle(protocol::parseRequest(frame));
    if (reboots)
        *reboots = outcome.reboots;
    return outcome.reply ? protocol::encode(*outcome.reply) : Frame{};
}

Inputs inputs(std::initializer_list<std::pair<int, InputSetup>> changed) {
    Inputs all{};
    for (const auto& [n, setup] : changed)
        all[n] = setup;
    return all;
}

struct Exchange {
    Frame in;
    Frame out; // empty: no reply
    bool reboots = false;
};

struct RuleCase {
    const char* name;
    ModuleIdentity identity;
    Inputs inputs;
    std::vector<Exchange> exchanges; // in order, against one model
};

void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << c.name;
}

class RuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RuleTest, AnswersEachRequest) {
    ModuleModel model(GetParam().identity, GetParam().inputs);
    for (const Exchange& e : GetParam().exchanges) {
        bool reboots = false;
        EXPECT_EQ(answer(model, e.in, &reboots), e.out) << protocol::frameHexText(e.in);
        EXPECT_EQ(reboots, e.reboots) << protocol::frameHexText(e.in);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RuleTest,
    ::testing::Values(RuleCase{"link_check", kIdentity, {}, {{{0x01}, {0x01}}}},
                      RuleCase{"reboot_answers_nothing", kIdentity, {}, {{{0x02}, {}, true}}},
                      // 03, type, version high, version low, minor
                      RuleCase{
                          "module_type", kIdentity, {}, {{{0x03}, {0x03, 0x03, 0x00, 0x01, 0x02}}}},
                      RuleCase{"module_type_of_another_module",
                               {1, 0x0102, 7, 0},
                               {},
                               {{{0x03}, {0x03, 0x01, 0x01, 0x02, 0x07}}}},
                      // 04, serial high, serial low
                      RuleCase{"serial", kIdentity, {}, {{{0x04}, {0x04, 0x12, 0x34}}}},
                      RuleCase{"set_then_get_options",
                               kIdentity,
                               {},
                               {{{0x30, 0x02, 0x00, 0x07}, {0x30}},
                                {{0x31, 0x02}, {0x31, 0x02, 0xFF, 0x00, 0x07}}}},
                      RuleCase{"set_options_of_the_last_input",
                               kIdentity,
                               {},
                               {{{0x30, 0x03, 0x01, 0x00}, {0x30}},
                                {{0x31, 0x03}, {0x31, 0x03, 0xFF, 0x01, 0x00}}}},
                      RuleCase{"set_options_of_input_4_changes_nothing",
                               kIdentity,
                               {},
                               {{{0x30, 0x04, 0x00, 0x09}, {0x0F}},
                                {{0x31, 0x03}, {0x31, 0x03, 0xFF, 0x01, 0x05}},
                                {{0x30, 0xFF, 0x00, 0x09}, {0x0F}}}},
                      // 31, input, inverted state, processing, duration
                      RuleCase{"get_options",
                               kIdentity,
                               inputs({{1, {1, 1, 9}}}),
                               {{{0x31, 0x01}, {0x31, 0x01, 0xFE, 0x01, 0x09}}}},
                      RuleCase{"get_options_of_input_4",
                               kIdentity,
                               {},
                               {{{0x31, 0x04}, {0x0F}}, {{0x31, 0xFF}, {0x0F}}}},
                      // 32, each input's state inverted
                      RuleCase{"states",
                               kIdentity,
                               inputs({{1, {1, 1, 5}}, {3, {1, 0, 0}}}),
                               {{{0x32}, {0x32, 0xFF, 0xFE, 0xFF, 0xFE}}}},
                      RuleCase{"unknown_codes",
                               kIdentity,
                               {},
                               {{{0x00}, {0x0F}},
                                {{0x05}, {0x0F}},
                                {{0x0F}, {0x0F}},
                                {{0x55}, {0x0F}},
                                {{0xFF}, {0x0F}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Bounce suppression, driven as the transport drives it: a timer for the
// next deadline, and an advance right after each contact change.
struct ContactStep {
    std::int64_t atMs;
    int input;
    bool closed;
};

struct Report {
    std::int64_t atMs;
    int input;
    int state;
    bool operator==(const Report&) const = default;
};

void PrintTo(const Report& r, std::ostream* os) {
    *os << "{" << r.atMs << " ms, input " << r.input << ", state " << r.state << "}";
}

struct BounceCase {
    const char* name;
    Inputs inputs;
    std::vector<ContactStep> steps;
    std::vector<Report> reports;
    std::array<int, protocol::kInputCount> settled; // the states at the end
};

void PrintTo(const BounceCase& c, std::ostream* os) {
    *os << c.name;
}

class BounceTest : public ::testing::TestWithParam<BounceCase> {};

TEST_P(BounceTest, ReportsWhatHeldForTheBounceTime) {
    ModuleModel model(kIdentity, GetParam().inputs);
    std::vector<Report> got;
    const auto advance = [&](std::int64_t now) {
        for (const protocol::InputChange& r : model.advance(now))
            got.push_back({now, r.input, r.state});
    };
    const auto runTimersUntil = [&](std::int64_t end) {
        while (const auto due = model.nextDeadline()) {
            if (*due > end)
                break;
            advance(*due);
        }
    };
    for (const ContactStep& s : GetParam().steps) {
        runTimersUntil(s.atMs - 1);
        model.contactChanged(s.input, s.closed, s.atMs);
        advance(s.atMs);
        EXPECT_EQ(model.contact(s.input), s.closed ? 1 : 0);
    }
    runTimersUntil(INT64_MAX);
    EXPECT_EQ(got, GetParam().reports);
    EXPECT_FALSE(model.nextDeadline().has_value());
    for (int n = 0; n < protocol::kInputCount; ++n)
        EXPECT_EQ(model.setup(n).state, GetParam().settled[n]) << "input " << n;
}

// Input 0 waits 5 x 20 ms unless a case says otherwise.
INSTANTIATE_TEST_SUITE_P(
    Contacts, BounceTest,
    ::testing::Values(
        BounceCase{"flicker_shorter_than_the_bounce_time",
                   {},
                   {{0, 0, true}, {60, 0, false}},
                   {},
                   {0, 0, 0, 0}},
        BounceCase{"holding_reports_once", {}, {{0, 0, true}}, {{100, 0, 1}}, {1, 0, 0, 0}},
        BounceCase{"the_same_state_again_reports_nothing",
                   {},
                   {{0, 0, true}, {300, 0, true}},
                   {{100, 0, 1}},
                   {1, 0, 0, 0}},
        BounceCase{"each_change_starts_the_wait_afresh",
                   {},
                   {{0, 0, true}, {60, 0, false}, {80, 0, true}},
                   {{180, 0, 1}},
                   {1, 0, 0, 0}},
        BounceCase{"closed_then_open",
                   {},
                   {{0, 0, true}, {200, 0, false}},
                   {{100, 0, 1}, {300, 0, 0}},
                   {0, 0, 0, 0}},
        BounceCase{"one_ms_short_of_the_bounce_time",
                   {},
                   {{0, 0, true}, {99, 0, false}},
                   {},
                   {0, 0, 0, 0}},
        // The state is taken all the same; only the report is left out.
        BounceCase{"processing_off", inputs({{0, {0, 0, 5}}}), {{0, 0, true}}, {}, {1, 0, 0, 0}},
        BounceCase{"duration_0_reports_at_once",
                   inputs({{2, {0, 1, 0}}}),
                   {{10, 2, true}, {10, 2, false}, {20, 2, false}},
                   {{10, 2, 1}, {10, 2, 0}},
                   {0, 0, 0, 0}},
        BounceCase{"duration_0_processing_off",
                   inputs({{2, {0, 0, 0}}}),
                   {{10, 2, true}},
                   {},
                   {0, 0, 1, 0}},
        BounceCase{"longest_bounce_time",
                   inputs({{0, {1, 1, 255}}}),
                   {{0, 0, false}},
                   {{5100, 0, 0}},
                   {0, 0, 0, 0}},
        BounceCase{"inputs_report_in_the_order_they_come_due",
                   inputs({{0, {0, 1, 5}}, {1, {0, 1, 2}}}),
                   {{0, 0, true}, {10, 1, true}},
                   {{50, 1, 1}, {100, 0, 1}},
                   {1, 1, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Bounce, DeadlineIsTakenWhenTheContactChanges) {
    ModuleModel model(kIdentity, {});
    EXPECT_FALSE(model.nextDeadline().has_value());
    model.contactChanged(0, true, 1000);
    EXPECT_EQ(model.nextDeadline(), 1100);
    // A new bounce time applies from the next change on; processing counts
    // when the contact settles.
    EXPECT_EQ(answer(model, {0x30, 0x00, 0x00, 0x01}), Frame{0x30});
    EXPECT_EQ(model.nextDeadline(), 1100);
    EXPECT_TRUE(model.advance(1099).empty());
    EXPECT_EQ(model.setup(0).state, 0);
    EXPECT_TRUE(model.advance(1100).empty());
    EXPECT_EQ(model.setup(0).state, 1);
    model.contactChanged(0, false, 2000);
    EXPECT_EQ(model.nextDeadline(), 2020);
}

TEST(Bounce, AnswersShowTheSettledStateNotTheContact) {
    ModuleModel model(kIdentity, {});
    model.contactChanged(1, true, 0);
    EXPECT_EQ(model.contact(1), 1);
    EXPECT_EQ(answer(model, {0x31, 0x01}), (Frame{0x31, 0x01, 0xFF, 0x01, 0x05}));
    EXPECT_EQ(answer(model, {0x32}), (Frame{0x32, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(model.advance(100).size(), 1u);
    EXPECT_EQ(answer(model, {0x31, 0x01}), (Frame{0x31, 0x01, 0xFE, 0x01, 0x05}));
    EXPECT_EQ(answer(model, {0x32}), (Frame{0x32, 0xFF, 0xFE, 0xFF, 0xFF}));
}

// A frame as the terminal builds it, taken out of the stream, answered by the
// module and described as the log shows it.
TEST(RoundTrip, FrameParsedAnsweredAndDescribed) {
    Options o;
    o.inputs[0].state = 1;
    o.inputs[3].state = 1;
    ModuleModel model({o.type, o.version, o.minor, o.serial}, o.inputs);
    const std::vector<std::pair<std::optional<Frame>, std::string>> cases = {
        {protocol::encode(protocol::LinkCheck{}), "Получен ответ на проверку связи"},
        {protocol::encode(protocol::GetType{}), "Тип модуля (ver.1.2): Brimal-1"},
        {protocol::encode(protocol::GetSerial{}), "Серийный номер изделия: 4660"},
        {protocol::encode(protocol::SetInputOptions{2, 1, 5}), "Настройки входа установлены"},
        {protocol::encode(protocol::GetInputOptions{3}), "Изменилось состояние входа 3: 1"},
        {protocol::encode(protocol::GetInputStates{}), "Состояние входов 0(1) 1(0) 2(0) 3(1)"},
        {Frame{0x77}, "Получена неизвестная команда"},
    };
    protocol::CommandParser parser;
    for (const auto& [frame, text] : cases) {
        ASSERT_TRUE(frame.has_value());
        const std::vector<Frame> parsed = parser.feed(*frame);
        ASSERT_EQ(parsed.size(), 1u) << protocol::frameHexText(frame);
        EXPECT_EQ(parsed.front(), *frame);
        EXPECT_EQ(protocol::describe(protocol::decode(answer(model, parsed.front()))), text)
            << protocol::frameHexText(frame);
    }
}

} // namespace
} // namespace brimal::sim
