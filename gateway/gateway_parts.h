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
[[nodiscard]] MqttClient::Settings brokerSettings(const Config& config, const Topics& topics,
                                                  std::optional<QByteArray> password);

} // namespace brimal::gateway
