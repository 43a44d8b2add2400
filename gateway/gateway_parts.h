#pragma once

// What the files of the gateway's class share and nobody else needs.

#include "gateway/config.h"
#include "gateway/mqtt_client.h"
#include "gateway/topics.h"

#include <QByteArray>
#include <QJsonObject>

#include <optional>

namespace brimal::gateway {

[[nodiscard]] QByteArray compact(const QJsonObject& object);
// `fleetShards`: with takeover, the shards of the fleet, whose lists of
// modules are read whole.
[[nodiscard]] MqttClient::Settings brokerSettings(const Config& config, const Topics& topics,
                                                  std::optional<QByteArray> password,
                                                  int fleetShards = 0);

} // namespace brimal::gateway
