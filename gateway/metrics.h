#pragma once

#include "protocol/facts.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace brimal::gateway {

// The round trips of one module's link checks, in fixed buckets: recording
// one is a few additions, and the text is the same size whatever happened.
class ReplyHistogram {
public:
    // Upper bounds in seconds, with their spelling in the `le` label.
    static constexpr std::array<double, 11> kBounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                    0.1,   0.25,   0.5,   1.0,  2.5};
    static constexpr std::array<const char*, 11> kLabels{
        "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5"};

    void record(double seconds);
    // Observations at or below bucket `i`'s bound; i == kBounds.size() is +Inf.
    [[nodiscard]] std::uint64_t cumulative(std::size_t i) const;
    [[nodiscard]] std::uint64_t count() const { return count_; }
    [[nodiscard]] double sum() const { return sum_; }

private:
    std::array<std::uint64_t, kBounds.size() + 1> buckets_{}; // each bucket's own
    std::uint64_t count_ = 0;
    double sum_ = 0;
};

// What one scrape tells of a module.
struct ModuleMetrics {
    QString name;
    bool up = false;
    std::uint64_t reconnects = 0;
    std::uint64_t reports = 0;
    std::uint64_t eventsDropped = 0;
    std::array<std::optional<std::uint8_t>, protocol::kInputCount> inputs{};
    ReplyHistogram replies;
};

// How the last reading of the configuration went, as Prometheus reports its own.
struct ConfigReloadMetrics {
    bool lastSuccessful = true;
    double lastSuccessSeconds = 0; // since the Unix epoch: the start, or the last good reload
};

struct GatewayMetrics {
    bool brokerConnected = false;
    std::uint64_t publishes = 0;
    double windowUsed = 0; // 0 to 1
    int modulesConfigured = 0;
    ConfigReloadMetrics reload;
    std::vector<ModuleMetrics> modules;
};

// The process collector's figures, as every Prometheus client library names them.
struct ProcessMetrics {
    double cpuSeconds = 0;
    double residentBytes = 0;
    double virtualBytes = 0;
    double openFds = 0;
    double maxFds = 0;
    double startTimeSeconds = 0; // since the Unix epoch
};

// Of this process, from /proc/self; a figure that cannot be read stays 0.
[[nodiscard]] ProcessMetrics readProcessMetrics();

// A label's value as the text exposition format writes it: backslash, double
// quote and line feed escaped.
[[nodiscard]] QByteArray escapeLabelValue(const QString& value);

// Prometheus' text exposition format (version 0.0.4): every family with its
// HELP and TYPE, modules in the order given.
[[nodiscard]] QByteArray renderMetrics(const GatewayMetrics& gateway,
                                       const ProcessMetrics& process);

inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

} // namespace brimal::gateway
