#pragma once

#include "protocol/facts.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace brimal::gateway {

// Observations in fixed buckets, as Prometheus' histograms keep them: recording
// one is a few additions, and the text is the same size whatever happened.
// The bounds (in seconds, with their spelling in the `le` label) are Buckets'.
template <class Buckets> class BucketHistogram {
public:
    static constexpr auto kBounds = Buckets::kBounds;
    static constexpr auto kLabels = Buckets::kLabels;

    void record(double seconds) {
        std::size_t i = 0;
        while (i < kBounds.size() && seconds > kBounds[i])
            ++i;
        ++buckets_[i];
        ++count_;
        sum_ += seconds;
    }
    // Observations at or below bucket `i`'s bound; i == kBounds.size() is +Inf.
    [[nodiscard]] std::uint64_t cumulative(std::size_t i) const {
        std::uint64_t total = 0;
        for (std::size_t k = 0; k <= i && k < buckets_.size(); ++k)
            total += buckets_[k];
        return total;
    }
    [[nodiscard]] std::uint64_t count() const { return count_; }
    [[nodiscard]] double sum() const { return sum_; }
    // The q-quantile (0 to 1) as histogram_quantile() estimates it: within
    // the bucket it falls in, linearly; the largest bound when it falls
    // past them; none before any observation.
    [[nodiscard]] std::optional<double> quantile(double q) const {
        if (count_ == 0)
            return std::nullopt;
        const double rank = std::clamp(q, 0.0, 1.0) * static_cast<double>(count_);
        std::uint64_t below = 0;
        for (std::size_t i = 0; i < kBounds.size(); ++i) {
            const std::uint64_t upTo = below + buckets_[i];
            if (static_cast<double>(upTo) >= rank && buckets_[i] > 0) {
                const double lower = i == 0 ? 0.0 : kBounds[i - 1];
                return lower + (kBounds[i] - lower) * (rank - static_cast<double>(below)) /
                                   static_cast<double>(buckets_[i]);
            }
            below = upTo;
        }
        return kBounds.back();
    }

private:
    std::array<std::uint64_t, kBounds.size() + 1> buckets_{}; // each bucket's own
    std::uint64_t count_ = 0;
    double sum_ = 0;
};

// The round trips of one module's link checks.
struct ReplyBuckets {
    static constexpr std::array<double, 11> kBounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                    0.1,   0.25,   0.5,   1.0,  2.5};
    static constexpr std::array<const char*, 11> kLabels{
        "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5"};
};
using ReplyHistogram = BucketHistogram<ReplyBuckets>;

// How long published messages waited.
struct WaitBuckets {
    static constexpr std::array<double, 10> kBounds{0.001, 0.01, 0.05, 0.1,  0.5,
                                                    1.0,   2.5,  10.0, 30.0, 60.0};
    static constexpr std::array<const char*, 10> kLabels{"0.001", "0.01", "0.05", "0.1", "0.5",
                                                         "1",     "2.5",  "10",   "30",  "60"};
};
using WaitHistogram = BucketHistogram<WaitBuckets>;

// What one scrape tells of a module.
struct ModuleMetrics {
    QString name;
    bool up = false;
    std::uint64_t reconnects = 0;
    std::uint64_t reports = 0;
    std::uint64_t eventsDropped = 0;
    std::array<std::optional<std::uint8_t>, protocol::kInputCount> inputs{};
    ReplyHistogram replies;
    // What the status page shows beside.
    QString address; // HOST:PORT as configured
    QString type;    // the model's name as the module tells it, once told
    QString version;
    std::optional<std::uint32_t> serial;
    qint64 lastSeenMs = 0;    // when it last sent anything, since the epoch; 0: never
    QString reason;           // why it is not online (the last end), once it has been tried
    bool unreachable = false; // tried and not reached since the start or since it was online
};

// Another shard of the same configuration, from its retained info.
struct ShardMetrics {
    int index = 0;
    bool up = false; // its status topic says online
    int modules = 0;
    int online = 0;
    QString http; // where its HTTP endpoint listens, HOST:PORT; empty: none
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
    int maxRate = 0;       // messages a second; 0: unpaced
    WaitHistogram publishWait;
    std::uint64_t eventsHeld = 0;     // waiting for the broker now
    std::uint64_t eventsEvicted = 0;  // pushed out by the bound of what is held
    std::uint64_t failovers = 0;      // sessions on another broker than the one before
    std::uint64_t eventsReplayed = 0; // from the journal at the start
    bool takeover = false;            // fleet.takeover
    std::uint64_t modulesTaken = 0;   // from shards that went
    std::uint64_t modulesHandedBack = 0;
    bool journal = false; // kept on disk (state_dir)
    std::uint64_t journalBytes = 0;
    double journalAgeSeconds = 0; // of the oldest event still in it
    bool journalWritable = true;  // false while the disk refuses it
    int modulesConfigured = 0;
    ConfigReloadMetrics reload;
    std::vector<ModuleMetrics> modules;
    QString broker;     // HOST:PORT
    int shardIndex = 0; // K of --shard K/N; 0: not a shard
    int shardCount = 0;
    QString http;                    // where the HTTP endpoint listens, HOST:PORT
    std::vector<ShardMetrics> fleet; // the other shards, by index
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
