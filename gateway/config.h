#pragma once

#include "protocol/facts.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

namespace brimal::gateway {

struct BrokerAddress {
    QString host;
    quint16 port = 1883;

    friend bool operator==(const BrokerAddress&, const BrokerAddress&) = default;
};

struct BrokerConfig {
    // The first broker (host and port, or the first of "hosts"), and the
    // standbys after it, tried in turn.
    QString host;
    quint16 port = 1883; // 8883 when ca_file is given and port is not
    QList<BrokerAddress> standbys;
    QString clientId;
    QString prefix;
    QString username;
    QString passwordFile;
    QString caFile;
    int keepAliveS = 10; // MQTT keep-alive; libmosquitto takes no less than 5
    // Messages a second at most (publish pacing); 0: as fast as the broker takes them.
    int maxRate = 2000;

    friend bool operator==(const BrokerConfig&, const BrokerConfig&) = default;
};
// Whether a session with `a` serves for `b`: they differ in no more than the pace.
[[nodiscard]] bool sameSession(const BrokerConfig& a, const BrokerConfig& b);
inline constexpr int kMaxMaxRate = 1000000;

// Home Assistant's MQTT discovery; off without a prefix.
struct HomeAssistantConfig {
    QString discoveryPrefix;
    // One config per entity, for Home Assistant before 2024.11; else one per device.
    bool perComponent = false;

    friend bool operator==(const HomeAssistantConfig&, const HomeAssistantConfig&) = default;
};

// What Home Assistant shows of an input: its name and binary-sensor device
// class, either empty for the default.
struct InputLabel {
    QString name;
    QString deviceClass;

    friend bool operator==(const InputLabel&, const InputLabel&) = default;
};
using InputLabels = std::array<InputLabel, protocol::kInputCount>;

struct ModuleConfig {
    QString name;
    QString host;
    quint16 port = protocol::kDefaultPort;
    InputLabels inputs{};

    // The same module at the same address: the connection serves on.
    [[nodiscard]] bool sameAddress(const ModuleConfig& other) const {
        return name == other.name && host == other.host && port == other.port;
    }
    friend bool operator==(const ModuleConfig&, const ModuleConfig&) = default;
};

// Home Assistant's binary-sensor device classes, sorted.
[[nodiscard]] const QStringList& binarySensorClasses();

// The HTTP endpoint (the status page and GET /metrics): where it listens, a
// numeric address, so that binding never waits for a name server; port 0
// takes any free port (the start's log line names it). With `perShard`, shard
// K of a fleet listens on the port plus K (placeForShard), so that the shards
// of one host can share one file. The file's section is "http", or "metrics"
// as before.
struct MetricsConfig {
    QString host;
    quint16 port = 0;
    bool perShard = false;
    // A request's head must be whole this long after the accept.
    int headTimeoutMs = 10000;
    // An answer its client takes nothing of for this long is dropped.
    int writeTimeoutMs = 10000;

    friend bool operator==(const MetricsConfig&, const MetricsConfig&) = default;
};

// How a module's values are published: a topic each (PREFIX/MODULE/input/N,
// …), one JSON object (PREFIX/MODULE/state), or both.
enum class Output { Topics, Json, Both };
[[nodiscard]] inline bool outputsTopics(Output o) {
    return o != Output::Json;
}
[[nodiscard]] inline bool outputsJson(Output o) {
    return o != Output::Topics;
}

struct Config {
    BrokerConfig broker;
    Output output = Output::Topics;
    std::optional<MetricsConfig> metrics; // the "http" section; none: no endpoint
    // The name the file gave that section ("metrics" is the older one): the
    // lines about the endpoint name the key as the file has it.
    QString metricsSection = QStringLiteral("http");
    HomeAssistantConfig homeAssistant;
    int heartbeatMs = 5000;
    int replyTimeoutMs = 2000;
    // Where the events waiting for the broker are kept on disk (a shard's in
    // a folder of its own inside); empty: in memory only.
    QString stateDir;
    int journalMb = 64; // the journal's bound
    // fleet.takeover: with --shard, the live shards take over a dead one's modules.
    bool takeover = false;
    QList<ModuleConfig> modules;

    friend bool operator==(const Config&, const Config&) = default;
};

// The endpoint's listen key as the file spells it: "http.listen" or "metrics.listen".
[[nodiscard]] inline QString metricsListenKey(const Config& config) {
    return config.metricsSection + QStringLiteral(".listen");
}

// The bounds the file is checked against.
// Room for a fleet of 100,000 modules (about 70 bytes each) in one file.
inline constexpr qint64 kMaxConfigBytes = 16 * 1024 * 1024;
inline constexpr int kMinHeartbeatMs = 100;
inline constexpr int kMaxHeartbeatMs = 3600000;
inline constexpr int kMinReplyTimeoutMs = 10;
inline constexpr int kMaxReplyTimeoutMs = 600000; // and less than heartbeat_ms
inline constexpr int kMaxNameSegments = 8;
inline constexpr int kMaxJournalMb = 65536;
// Brokers in broker.hosts, and the length of a broker's host name.
inline constexpr int kMaxBrokers = 16;
inline constexpr int kMaxHostBytes = 255;
inline constexpr int kMinHttpTimeoutMs = 50;
inline constexpr int kMaxHttpTimeoutMs = 600000;
// Of the prefix, the client id and a module name, in UTF-8: every topic they
// make stays far inside MQTT's 65,535 bytes.
inline constexpr int kMaxTopicPartBytes = 1024;
// Of the user name: MQTT's limit for a string.
inline constexpr int kMaxUsernameBytes = 65535;

struct ConfigResult {
    std::optional<Config> config;
    QString error; // one line: the file, the field and what is wrong with it
};

// Reads the gateway's JSON configuration. Every fault is named by the file
// and the field: broken JSON, a key given twice in one object, a missing or
// mistyped field, an unknown field; a string that goes into a topic, the
// client id or the user name and holds a wildcard, NUL, a control character
// or a Unicode non-character, or is too long; a module name that is not
// segments of letters, digits, '_' and '-' joined by '/' (at most 8, the first
// not "gateway", which the gateway's own topics use); two modules of one
// name, or where one name begins the other's topics ("a" and "a/b"), or at
// one host and port; a reply timeout not shorter than the heartbeat; a
// metrics address that is not a numeric IPv4 or IPv6 address and a port
// ("127.0.0.1:9860", "[::1]:9860"), and per_shard true or false.
// discovery prefix that is the broker's prefix, or lies within it or it
// within the discovery prefix (their topics would mix).
[[nodiscard]] ConfigResult parseConfig(const QByteArray& json, const QString& fileName);
// Why `name` cannot be a module's name by the rules above, in one line that
// quotes it where it is short enough to; empty when it can.
[[nodiscard]] QString moduleNameFault(const QString& name);
// The same from a file, which must be a regular file of at most
// kMaxConfigBytes: a FIFO or a device is refused without reading it.
[[nodiscard]] ConfigResult loadConfig(const QString& path);
// The configuration as a file that parseConfig reads back the same.
[[nodiscard]] QByteArray configToJson(const Config& config);

// The broker password: from `password_file` when the configuration names one
// (a regular file that others may not read; opened without blocking), else
// from BRIMAL_MQTT_PASSWORD, whose value is wiped in the environment block
// and then unset, else from the file kPasswordCredential in
// $CREDENTIALS_DIRECTORY (systemd's LoadCredential=; empty, it is none);
// none when none of them is there. On error, `error` holds one
// line. Buffers that held the password on the way are wiped; the result is
// its only copy.
struct PasswordResult {
    std::optional<QByteArray> password;
    QString error;
};
[[nodiscard]] PasswordResult readPassword(const Config& config, const QString& fileName);

inline constexpr char kPasswordVariable[] = "BRIMAL_MQTT_PASSWORD";
inline constexpr char kPasswordCredential[] = "mqtt-password";

} // namespace brimal::gateway
