#pragma once

#include "sim/module_model.h"

#include <QHostAddress>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <optional>

namespace brimal::sim {

// The longest time an option or a script line may name (24 h).
constexpr long long kMaxWaitMs = 24LL * 3600 * 1000;
// Clients served at once unless --max-clients says otherwise.
constexpr int kDefaultMaxClients = 64;
// The most modules one process simulates (--modules).
constexpr int kMaxModules = 10000;

// An address to listen on and the first port there (0: the kernel picks each).
struct Endpoint {
    QHostAddress address;
    quint16 port = 0;
};

// Everything the simulator can be told on its command line.
struct Options {
    // The first address of --listen, and the only one unless it names several.
    QHostAddress address = QHostAddress::LocalHost;
    quint16 port = protocol::kDefaultPort;
    // The addresses of --listen after the first, in the order given.
    QList<Endpoint> otherAddresses;
    // How many modules, each on its own port: on each address consecutive
    // ones from its port, or each one the kernel picks when that port is 0.
    int modules = 1;

    // The module.
    std::uint8_t type = 3; // Brimal-1
    std::uint16_t version = 1;
    std::uint8_t minor = 2;
    std::uint16_t serial = 4660;
    std::array<InputSetup, protocol::kInputCount> inputs{};

    // Behaviour and faults.
    int rebootMs = 3000;
    int chatterMs = 0;  // 0: no chatter
    int closeAfter = 0; // 0: never
    int resetAfter = 0; // 0: never
    int replyDelayMs = 0;
    QSet<std::uint8_t> silent; // codes that get no reply
    bool split = false;
    bool coalesce = false;
    int flood = 0;
    int garbage = 0;
    int maxClients = kDefaultMaxClients; // 0: as many as descriptors allow
    QString script;
    // Recordings to play (--replay): one for every module, or one each.
    QStringList replay;
    double replaySpeed = 1.0;
    bool replayLoop = false;
    bool quiet = false;
};

struct ParseResult {
    std::optional<Options> options; // empty on error or when help/version is asked
    QString error;                  // one line, without the program's name
    bool help = false;
    bool version = false;
};

[[nodiscard]] ParseResult parseOptions(const QStringList& arguments);
// Every address the modules listen on, the first one first.
[[nodiscard]] QList<Endpoint> listenAddresses(const Options& options);
// Where module `k` (counted from 1) listens. The modules fill the addresses in
// order, as evenly as they go: each address takes a run of consecutive
// modules on consecutive ports from its own port, and the first
// `modules % addresses` of them take one more than the rest.
[[nodiscard]] Endpoint moduleEndpoint(const Options& options, int k);
[[nodiscard]] QString usageText();

} // namespace brimal::sim
