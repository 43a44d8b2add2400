#pragma once

// The module itself, without sockets or timers: its identity, its four inputs
// and the rules by which it answers requests and reports input changes. Time
// comes in as a value, so the transport only needs one timer for the next
// deadline.

#include "protocol/messages.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace brimal::sim {

struct InputSetup {
    std::uint8_t state = 0;      // 0 open, 1 closed
    std::uint8_t processing = 1; // reports changes when 1
    std::uint8_t duration = 5;   // bounce suppression in 20 ms units
};

// What the module type and serial number requests tell (defaults in Options).
struct ModuleIdentity {
    std::uint8_t type = 0;
    std::uint16_t version = 0;
    std::uint8_t minor = 0;
    std::uint16_t serial = 0;
};

class ModuleModel {
public:
    static constexpr std::int64_t kBounceUnitMs = 20;

    // What one request comes to: the reply, if any, and whether the module reboots.
    struct Outcome {
        std::optional<protocol::Packet> reply;
        bool reboots = false;
    };

    ModuleModel(ModuleIdentity identity,
                const std::array<InputSetup, protocol::kInputCount>& inputs);

    // The answer to a request; none stands for a frame of an unknown code.
    [[nodiscard]] Outcome handle(const std::optional<protocol::Request>& request);

    // A contact of input `n` (0..3) now reads `closed`. Its settled state
    // follows once it has held for the input's bounce time; with a bounce
    // time of 0 the next advance() settles it.
    void contactChanged(int n, bool closed, std::int64_t nowMs);
    // Settles every input whose contact has held long enough by `nowMs`, in
    // the order they came due; returns the reports of those whose state
    // changed while their processing is on.
    [[nodiscard]] std::vector<protocol::InputChange> advance(std::int64_t nowMs);
    // When the next contact is due to settle; none when nothing waits.
    [[nodiscard]] std::optional<std::int64_t> nextDeadline() const;

    [[nodiscard]] const InputSetup& setup(int n) const { return inputs_[n].setup; }
    // The contact right now, before bounce suppression.
    [[nodiscard]] std::uint8_t contact(int n) const { return inputs_[n].contact; }

private:
    struct Input {
        InputSetup setup; // setup.state is the settled state
        std::uint8_t contact = 0;
        std::optional<std::int64_t> due;
    };

    [[nodiscard]] static bool isInput(std::uint8_t n) { return n < protocol::kInputCount; }

    ModuleIdentity identity_;
    std::array<Input, protocol::kInputCount> inputs_;
};

} // namespace brimal::sim
