#include "sim/module_model.h"

#include <algorithm>

namespace brimal::sim {

namespace {
template <class... F> struct Overloaded : F... { using F::operator()...; };
template <class... F> Overloaded(F...) -> Overloaded<F...>;
} // namespace

ModuleModel::ModuleModel(ModuleIdentity identity,
                         const std::array<InputSetup, protocol::kInputCount>& inputs)
    : identity_(identity) {
    for (int n = 0; n < protocol::kInputCount; ++n)
        inputs_[n] = {inputs[n], inputs[n].state, std::nullopt};
}

ModuleModel::Outcome ModuleModel::handle(const std::optional<protocol::Request>& request) {
    using namespace protocol;
    if (!request)
        return {UnknownCommandReply{}};
    return std::visit(
        Overloaded{
            [](LinkCheck) -> Outcome { return {LinkCheckReply{}}; },
            [](Reboot) -> Outcome {
                return {std::nullopt, true};
            },
            [this](GetType) -> Outcome {
                return {ModuleTypeReply{true, identity_.type, identity_.version, identity_.minor}};
            },
            [this](GetSerial) -> Outcome { return {SerialReply{identity_.serial}}; },
            [this](const SetInputOptions& r) -> Outcome {
                if (!isInput(r.input))
                    return {UnknownCommandReply{}};
                InputSetup& s = inputs_[r.input].setup;
                s.processing = r.processing;
                s.duration = r.duration;
                return {InputOptionsSet{}};
            },
            [this](const GetInputOptions& r) -> Outcome {
                if (!isInput(r.input))
                    return {UnknownCommandReply{}};
                const InputSetup& s = inputs_[r.input].setup;
                return {InputOptions{r.input, s.state, s.processing, s.duration}};
            },
            [this](GetInputStates) -> Outcome {
                return {InputStates{{inputs_[0].setup.state, inputs_[1].setup.state,
                                     inputs_[2].setup.state, inputs_[3].setup.state}}};
            },
        },
        *request);
}

void ModuleModel::contactChanged(int n, bool closed, std::int64_t nowMs) {
    Input& in = inputs_[n];
    in.contact = closed ? 1 : 0;
    // Every change starts the wait afresh, with the bounce time set now.
    in.due = nowMs + in.setup.duration * kBounceUnitMs;
}

std::vector<protocol::InputChange> ModuleModel::advance(std::int64_t nowMs) {
    std::vector<protocol::InputChange> reports;
    while (true) {
        const auto next =
            std::min_element(inputs_.begin(), inputs_.end(), [](const Input& a, const Input& b) {
                return a.due && (!b.due || *a.due < *b.due);
            });
        if (!next->due || *next->due > nowMs)
            break;
        Input& in = *next;
        in.due.reset();
        if (in.contact == in.setup.state)
            continue;
        in.setup.state = in.contact;
        if (in.setup.processing)
            reports.push_back({static_cast<std::uint8_t>(next - inputs_.begin()), in.setup.state});
    }
    return reports;
}

std::optional<std::int64_t> ModuleModel::nextDeadline() const {
    std::optional<std::int64_t> next;
    for (const Input& in : inputs_)
        if (in.due && (!next || *in.due < *next))
            next = in.due;
    return next;
}

} // namespace brimal::sim
