#include "cli/input_setup_line.h"

#include <QCoreApplication>

namespace brimal::cli {

namespace {
// The bounce time is counted in steps of this many milliseconds.
constexpr int kBounceStepMs = 20;
} // namespace

QString inputSetupLine(const protocol::Packet& packet) {
    const auto* setup = std::get_if<protocol::InputOptions>(&packet);
    if (!setup)
        return {};
    // Processing is 1 (on) or 0 (off); any other byte is shown as it came.
    const QString processing = setup->processing == 0   ? QCoreApplication::translate("Cli", "off")
                               : setup->processing == 1 ? QCoreApplication::translate("Cli", "on")
                                                        : QString::number(setup->processing);
    return QCoreApplication::translate("Cli",
                                       "input %1: processing %2, bounce time %3 × %4 ms = %5 ms")
        .arg(setup->input)
        .arg(processing)
        .arg(setup->duration)
        .arg(kBounceStepMs)
        .arg(setup->duration * kBounceStepMs);
}

} // namespace brimal::cli
