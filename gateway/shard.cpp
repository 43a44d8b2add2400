#include "gateway/shard.h"

#include <QCoreApplication>

namespace brimal::gateway {

namespace {
constexpr quint64 kFnvOffset = 0xcbf29ce484222325ULL;
constexpr quint64 kFnvPrime = 0x100000001b3ULL;
constexpr quint64 kGolden = 0x9e3779b97f4a7c15ULL;

quint64 nameHash(QStringView name) {
    quint64 hash = kFnvOffset;
    for (const char byte : name.toUtf8()) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= kFnvPrime;
    }
    return hash;
}

// splitmix64's output step: every bit of the input reaches every bit of
// the output, which FNV-1a alone does not do for short names.
quint64 finalise(quint64 z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

quint64 weigh(quint64 hash, int shard) {
    return finalise(hash + static_cast<quint64>(shard) * kGolden);
}
} // namespace

std::optional<Shard> parseShard(QStringView text, QString* error) {
    // 1..9999 as written by a person: digits, no sign, no leading zero.
    const auto number = [](QStringView digits) {
        if (digits.isEmpty() || digits.size() > 4 || digits.front() == u'0')
            return 0;
        int value = 0;
        for (const QChar c : digits) {
            if (c < u'0' || c > u'9')
                return 0;
            value = value * 10 + (c.unicode() - u'0');
        }
        return value;
    };
    const qsizetype slash = text.indexOf(u'/');
    Shard shard{slash < 0 ? 0 : number(text.first(slash)),
                slash < 0 ? 0 : number(text.sliced(slash + 1))};
    if (shard.index < 1 || shard.count < shard.index || shard.count > kMaxShards) {
        if (error)
            *error = QCoreApplication::translate(
                         "Gateway", "--shard '%1': give K/N, shard K of N, 1 <= K <= N <= %2")
                         .arg(text.toString())
                         .arg(kMaxShards);
        return std::nullopt;
    }
    return shard;
}

quint64 shardWeight(QStringView name, int shard) {
    return weigh(nameHash(name), shard);
}

int shardOf(QStringView name, int count) {
    const quint64 hash = nameHash(name);
    int best = 1;
    quint64 bestWeight = weigh(hash, 1);
    for (int k = 2; k <= count; ++k) {
        const quint64 weight = weigh(hash, k);
        if (weight > bestWeight) {
            best = k;
            bestWeight = weight;
        }
    }
    return best;
}

QString shardGatewayId(const QString& clientId, const Shard& shard) {
    return clientId + u'-' + QString::number(shard.index);
}

bool placeForShard(Config& config, const std::optional<Shard>& shard, const QString& fileName,
                   QString* error) {
    if (!shard || !config.metrics || !config.metrics->perShard || config.metrics->port == 0)
        return true;
    const int port = config.metrics->port + shard->index;
    if (port > 65535) {
        *error =
            QCoreApplication::translate("Gateway", "%1: %2: port %3 plus shard %4 is past 65535")
                .arg(fileName, metricsListenKey(config))
                .arg(config.metrics->port)
                .arg(shard->index);
        return false;
    }
    config.metrics->port = static_cast<quint16>(port);
    return true;
}

} // namespace brimal::gateway
