#pragma once

#include "gateway/config.h"

#include <QString>
#include <QStringView>

#include <optional>

namespace brimal::gateway {

// A fleet of gateways reads one configuration and splits its modules: each
// gateway watches the modules that fall to its shard. A name falls to the
// shard that gives it the highest weight (rendezvous hashing), so a shard
// added to N takes about 1/(N+1) of the names, each from wherever it was,
// and no other name moves.
inline constexpr int kMaxShards = 1024;

// Shard `index` (from 1) of `count`.
struct Shard {
    int index = 1;
    int count = 1;

    friend bool operator==(const Shard&, const Shard&) = default;
};

// "K/N" with 1 <= K <= N <= kMaxShards, in decimal digits without a sign or
// a leading zero. None, with one line in `error`, for anything else.
[[nodiscard]] std::optional<Shard> parseShard(QStringView text, QString* error);

// The weight of `name` in shard `shard`: FNV-1a (64 bits) of the name's
// UTF-8, plus the shard number times 2^64 / golden ratio, through the
// finaliser of splitmix64. Fixed arithmetic on fixed bytes, so that every
// gateway of a fleet, on any machine and with any Qt, weighs alike; changing
// it moves modules between running fleets' gateways.
[[nodiscard]] quint64 shardWeight(QStringView name, int shard);
// The shard (1..count) that `name` falls to; the lower one on equal weights.
[[nodiscard]] int shardOf(QStringView name, int count);
[[nodiscard]] inline bool holds(const Shard& shard, QStringView name) {
    return shardOf(name, shard.count) == shard.index;
}

// CLIENT_ID-K: the MQTT client id and the name in the gateway's own topics of
// shard K.
[[nodiscard]] QString shardGatewayId(const QString& clientId, const Shard& shard);

// Applies the shard to what the configuration `config` of the file
// `fileName` sets per shard: with metrics.per_shard, shard K listens on the
// port plus K (port 0, any free port, stays so). False, with the one line
// that names the file and field in `error`, when that is past 65535.
[[nodiscard]] bool placeForShard(Config& config, const std::optional<Shard>& shard,
                                 const QString& fileName, QString* error);

} // namespace brimal::gateway
