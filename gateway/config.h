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
};

struct ModuleConfig {
    QString name;
    QString host;
    quint16 port = protocol::kDefaultPort;
};

struct Config {
    BrokerConfig broker;
    int heartbeatMs = 5000;
    int replyTimeoutMs = 2000;
    QList<ModuleConfig> modules;
};

struct ConfigResult {
    std::optional<Config> config;
    QString error; // one line: the file, the field and what is wrong with it
};

// Reads the gateway's JSON configuration. Every fault is named by the file
// and the field: broken JSON, a missing or mistyped field, an unknown field,
// a module name outside letters, digits, '_' and '-' (or "gateway", which
// the gateway's own topics use), two modules of one name, a prefix or client
// id holding an MQTT wildcard.
[[nodiscard]] ConfigResult parseConfig(const QByteArray& json, const QString& fileName);
[[nodiscard]] ConfigResult loadConfig(const QString& path);

// The broker password: from `password_file` when the configuration names one
// (a file that others may read is refused), else from BRIMAL_MQTT_PASSWORD;
// none when neither is there. On error, `error` holds one line.
struct PasswordResult {
    std::optional<QByteArray> password;
    QString error;
};
[[nodiscard]] PasswordResult readPassword(const Config& config, const QString& fileName);

inline constexpr char kPasswordVariable[] = "BRIMAL_MQTT_PASSWORD";

} // namespace brimal::gateway
