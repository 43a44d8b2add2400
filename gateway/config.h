#pragma once

#include "protocol/facts.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace brimal::gateway {

struct BrokerConfig {
    QString host;
    quint16 port = 1883; // 8883 when ca_file is given and port is not
    QString clientId;
    QString prefix;
    QString username;
    QString passwordFile;
    QString caFile;
    int keepAliveS = 10; // MQTT keep-alive; libmosquitto takes no less than 5

    friend bool operator==(const BrokerConfig&, const BrokerConfig&) = default;
};

// Home Assistant's MQTT discovery; off without a prefix.
struct HomeAssistantConfig {
    QString discoveryPrefix;

    friend bool operator==(const HomeAssistantConfig&, const HomeAssistantConfig&) = default;
};

struct ModuleConfig {
    QString name;
    QString host;
    quint16 port = protocol::kDefaultPort;

    friend bool operator==(const ModuleConfig&, const ModuleConfig&) = default;
};

// Where the metrics endpoint (HTTP, GET /metrics) listens: a numeric
// address, so that binding never waits for a name server; port 0 takes any
// free port (the start's log line names it). With `perShard`, shard K of a
// fleet listens on the port plus K (placeForShard), so that the shards of one
// host can share one file.
struct MetricsConfig {
    QString host;
    quint16 port = 0;
    bool perShard = false;

    friend bool operator==(const MetricsConfig&, const MetricsConfig&) = default;
};

struct Config {
    BrokerConfig broker;
    std::optional<MetricsConfig> metrics; // none: no endpoint
    HomeAssistantConfig homeAssistant;
    int heartbeatMs = 5000;
    int replyTimeoutMs = 2000;
    QList<ModuleConfig> modules;

    friend bool operator==(const Config&, const Config&) = default;
};

// The bounds the file is checked against.
// Room for a fleet of 100,000 modules (about 70 bytes each) in one file.
inline constexpr qint64 kMaxConfigBytes = 16 * 1024 * 1024;
inline constexpr int kMinHeartbeatMs = 100;
inline constexpr int kMaxHeartbeatMs = 3600000;
inline constexpr int kMinReplyTimeoutMs = 10;
inline constexpr int kMaxReplyTimeoutMs = 600000; // and less than heartbeat_ms
inline constexpr int kMaxNameSegments = 8;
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
