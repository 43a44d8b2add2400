#include "protocol/messages.h"

#include "protocol/text/log_texts.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>

namespace brimal::protocol {

namespace {
template <class... F> struct Overloaded : F... { using F::operator()...; };
template <class... F> Overloaded(F...) -> Overloaded<F...>;

// Input states travel inverted: a closed input (1) goes out as 0xFE.
constexpr std::uint8_t inverted(std::uint8_t state) {
    return static_cast<std::uint8_t>(255 - state);
}
constexpr std::uint8_t high(std::uint16_t v) {
    return static_cast<std::uint8_t>(v >> 8);
}
constexpr std::uint8_t low(std::uint16_t v) {
    return static_cast<std::uint8_t>(v & 0xFF);
}

void appendNumber(std::string& out, unsigned value) {
    char buf[12];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    out.append(buf, end);
}

std::string versionText(const ModuleTypeReply& r) {
    std::string out;
    appendNumber(out, r.version);
    out.push_back('.');
    appendNumber(out, r.minor);
    return out;
}
} // namespace

std::optional<Request> serviceRequest(Command command) {
    switch (command) {
    case Command::LinkCheck:
        return LinkCheck{};
    case Command::Reboot:
        return Reboot{};
    case Command::ModuleType:
        return GetType{};
    case Command::SerialNumber:
        return GetSerial{};
    default:
        return std::nullopt;
    }
}

std::size_t encodeInto(const Request& request, RequestBytes& out) {
    const auto put = [&out](std::initializer_list<std::uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), out.begin());
        return bytes.size();
    };
    return std::visit(
        Overloaded{
            [&](LinkCheck) { return put({code(Command::LinkCheck)}); },
            [&](Reboot) { return put({code(Command::Reboot)}); },
            [&](GetType) { return put({code(Command::ModuleType)}); },
            [&](GetSerial) { return put({code(Command::SerialNumber)}); },
            [&](const SetInputOptions& r) {
                return put({code(Command::SetInputOptions), r.input, r.processing, r.duration});
            },
            [&](const GetInputOptions& r) {
                return put({code(Command::GetInputOptions), r.input});
            },
            [&](GetInputStates) { return put({code(Command::GetInputStates)}); },
        },
        request);
}

Frame encode(const Request& request) {
    RequestBytes bytes{};
    const std::size_t size = encodeInto(request, bytes);
    return Frame(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
}

Frame encode(const Packet& packet) {
    return std::visit(
        Overloaded{
            [](Empty) { return Frame{}; },
            [](LinkCheckReply) { return Frame{code(ReplyCode::LinkCheck)}; },
            [](const ModuleTypeReply& r) {
                if (!r.hasFields)
                    return Frame{code(ReplyCode::ModuleType)};
                return Frame{code(ReplyCode::ModuleType), r.type, high(r.version), low(r.version),
                             r.minor};
            },
            [](const SerialReply& r) {
                if (!r.serial)
                    return Frame{code(ReplyCode::SerialNumber)};
                return Frame{code(ReplyCode::SerialNumber), high(*r.serial), low(*r.serial)};
            },
            [](UnknownCommandReply) { return Frame{code(ReplyCode::UnknownCommand)}; },
            [](InputOptionsSet) { return Frame{code(ReplyCode::InputOptionsSet)}; },
            [](const InputChange& r) {
                return Frame{code(ReplyCode::InputChange), r.input, inverted(r.state)};
            },
            [](const InputOptions& r) {
                return Frame{code(ReplyCode::InputChange), r.input, inverted(r.state), r.processing,
                             r.duration};
            },
            [](const InputStates& r) {
                Frame frame{code(ReplyCode::InputStates)};
                for (std::uint8_t state : r.states)
                    frame.push_back(inverted(state));
                return frame;
            },
            [](const Unrecognised& r) { return Frame{r.code}; },
        },
        packet);
}

Packet decode(Bytes bytes) {
    const std::size_t n = bytes.size();
    if (n == 0)
        return Empty{};
    // Past the received bytes the buffer reads as zeros.
    const auto d = [&](std::size_t i) -> std::uint8_t { return i < n ? bytes[i] : 0; };
    const CodeFacts* facts = factsOf(d(0));
    // Whether the whole reply under this code has arrived.
    const bool whole = facts && n >= facts->replyLength;
    switch (static_cast<ReplyCode>(d(0))) {
    case ReplyCode::LinkCheck:
        return LinkCheckReply{};
    case ReplyCode::ModuleType:
        if (n == 1)
            return ModuleTypeReply{false};
        return ModuleTypeReply{true, d(1), static_cast<std::uint16_t>(d(2) * 256 + d(3)), d(4)};
    case ReplyCode::SerialNumber:
        if (!whole)
            return SerialReply{};
        return SerialReply{static_cast<std::uint16_t>(d(1) * 256 + d(2))};
    case ReplyCode::UnknownCommand:
        return UnknownCommandReply{};
    case ReplyCode::InputOptionsSet:
        return InputOptionsSet{};
    case ReplyCode::InputChange:
        if (whole)
            return InputOptions{d(1), inverted(d(2)), d(3), d(4)};
        return InputChange{d(1), inverted(d(2))};
    case ReplyCode::InputStates: {
        InputStates states;
        for (std::size_t i = 0; i < states.states.size(); ++i)
            states.states[i] = inverted(d(1 + i));
        return states;
    }
    }
    return Unrecognised{d(0)};
}

namespace {
// The name of a type in `texts`; empty for an unknown type.
std::string_view typeName(unsigned type, const LogTexts& texts) {
    switch (type) {
    case 1:
        return texts.hametReader;
    case 2:
        return "Brimal-2";
    case 3:
        return "Brimal-1";
    case 4:
        return "Brimal-3";
    default:
        return {};
    }
}
} // namespace

std::string_view moduleTypeName(unsigned type) {
    return typeName(type, seedLogTexts());
}

void appendDescription(std::string& out, const Packet& packet) {
    const LogTexts& texts = logTexts();
    // Appends `pattern` with its %1, %2, ... taken from `values`.
    const auto numbers = [&out](std::string_view pattern, std::initializer_list<unsigned> values) {
        appendPattern(out, pattern, [values](std::string& o, int n) {
            if (static_cast<std::size_t>(n) <= values.size())
                appendNumber(o, values.begin()[n - 1]);
        });
    };
    static_assert(kInputCount == 4, "the input states' text names four inputs");
    std::visit(
        Overloaded{
            [](Empty) {},
            [&](LinkCheckReply) { out.append(texts.linkCheckReply); },
            [&](const ModuleTypeReply& r) {
                if (!r.hasFields) {
                    out.append(texts.moduleTypeAlone);
                    return;
                }
                const std::string_view name = typeName(r.type, texts);
                if (name.empty())
                    return;
                appendPattern(out, texts.moduleType, [&](std::string& o, int n) {
                    if (n == 1)
                        o.append(versionText(r));
                    else if (n == 2)
                        o.append(name);
                });
            },
            [&](const SerialReply& r) {
                if (r.serial)
                    numbers(texts.serial, {*r.serial});
                else
                    out.append(texts.serialAlone);
            },
            [&](UnknownCommandReply) { out.append(texts.unknownCommand); },
            [&](InputOptionsSet) { out.append(texts.inputOptionsSet); },
            [&](const InputChange& r) {
                numbers(texts.inputChange, {r.input, r.state});
            },
            // The answer to 0x31 reads as the report it shares its code with.
            [&](const InputOptions& r) {
                numbers(texts.inputChange, {r.input, r.state});
            },
            [&](const InputStates& r) {
                numbers(texts.inputStates, {r.states[0], r.states[1], r.states[2], r.states[3]});
            },
            [](const Unrecognised&) {},
        },
        packet);
}

std::string describe(const Packet& packet) {
    std::string out;
    appendDescription(out, packet);
    return out;
}

std::vector<Field> fields(const Packet& packet) {
    return std::visit(Overloaded{
                          [](const ModuleTypeReply& r) {
                              if (!r.hasFields)
                                  return std::vector<Field>{};
                              return std::vector<Field>{
                                  {"type", unsigned{r.type}},
                                  {"name", std::string(moduleTypeName(r.type))},
                                  {"version", versionText(r)}};
                          },
                          [](const SerialReply& r) {
                              return r.serial ? std::vector<Field>{{"serial", unsigned{*r.serial}}}
                                              : std::vector<Field>{};
                          },
                          [](const InputChange& r) {
                              return std::vector<Field>{{"input", unsigned{r.input}},
                                                        {"state", unsigned{r.state}}};
                          },
                          [](const InputOptions& r) {
                              return std::vector<Field>{{"input", unsigned{r.input}},
                                                        {"state", unsigned{r.state}},
                                                        {"processing", unsigned{r.processing}},
                                                        {"duration", unsigned{r.duration}}};
                          },
                          [](const InputStates& r) {
                              std::array<unsigned, kInputCount> states{};
                              std::copy(r.states.begin(), r.states.end(), states.begin());
                              return std::vector<Field>{{"states", states}};
                          },
                          [](const auto&) { return std::vector<Field>{}; },
                      },
                      packet);
}

Command commandOf(const Request& request) {
    return std::visit(Overloaded{
                          [](LinkCheck) { return Command::LinkCheck; },
                          [](Reboot) { return Command::Reboot; },
                          [](GetType) { return Command::ModuleType; },
                          [](GetSerial) { return Command::SerialNumber; },
                          [](const SetInputOptions&) { return Command::SetInputOptions; },
                          [](const GetInputOptions&) { return Command::GetInputOptions; },
                          [](GetInputStates) { return Command::GetInputStates; },
                      },
                      request);
}

std::optional<ReplyCode> expectedReply(const Request& request) {
    const auto reply = expectedReplyCode(code(commandOf(request)));
    if (!reply)
        return std::nullopt;
    return static_cast<ReplyCode>(*reply);
}

} // namespace brimal::protocol
