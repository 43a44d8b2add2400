#pragma once

#include "gateway/topics.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <deque>

namespace brimal::gateway {

// A name made fit for a Home Assistant discovery topic, whose node and object
// ids may hold only [a-zA-Z0-9_-]. Letters, digits and '-' stand for
// themselves; '_' becomes "_u", '/' "_s", and any other character "_x" and
// two upper-case hex digits for each of its UTF-8 bytes. Every '_' therefore
// begins an escape of known length, so the text can be read back and two
// distinct names never meet ("hall-1/door-1" is "hall-1_sdoor-1",
// "hall-1_door-1" is "hall-1_udoor-1"); "__", which no escape makes, joins
// parts.
[[nodiscard]] QString discoveryEscape(const QString& text);
// brimal-GATEWAY_ID: the gateway's own device (each shard of a fleet is one).
[[nodiscard]] QString gatewayNodeId(const QString& gatewayId);
// brimal-CLIENT__MODULE: a module's device, the same whichever gateway
// process (or shard of a fleet) watches it, as long as the configured client
// id stays.
[[nodiscard]] QString moduleNodeId(const QString& clientId, const QString& module);

// Home Assistant's MQTT discovery (the per-component form, which openHAB
// reads too): the retained config messages that describe every module and
// the gateway itself as devices, each entity at
// DISCOVERY_PREFIX/COMPONENT/NODE_ID/OBJECT_ID/config, with unique_id
// NODE_ID__OBJECT_ID. Builds messages only; the gateway sends them.
class Discovery {
public:
    struct Message {
        QString topic;
        QByteArray payload; // empty: clears the entity
    };

    Discovery() = default; // off
    // `prefix` empty: off.
    Discovery(QString prefix, const Topics& topics, bool allowCommands);

    [[nodiscard]] bool enabled() const { return !prefix_.isEmpty(); }
    [[nodiscard]] const QString& prefix() const { return prefix_; }
    // DISCOVERY_PREFIX/status, where Home Assistant says "online" when it starts.
    [[nodiscard]] QString statusTopic() const { return prefix_ + QStringLiteral("/status"); }

    // The configs of the module `name` whose topics begin with `moduleTopic`;
    // `info` (ModulePool::info(), empty until read) fills in the device's
    // model, version and serial number. With `clearOthers`, the entities this
    // gateway does not offer (commands, when they are off) are cleared.
    [[nodiscard]] QList<Message> moduleConfigs(const QString& name, const QString& moduleTopic,
                                               const QJsonObject& info, bool clearOthers) const;
    // The same one at a time, so that one that waits for room costs no other.
    [[nodiscard]] int moduleConfigCount(bool clearOthers) const;
    [[nodiscard]] Message moduleConfig(const QString& name, const QString& moduleTopic,
                                       const QJsonObject& info, bool clearOthers, int index) const;
    // The gateway as a device: its connection, and how many modules it
    // serves and how many are online.
    [[nodiscard]] QList<Message> gatewayConfigs() const;

    // Every config topic a module may have: what clearing it empties.
    [[nodiscard]] QStringList moduleConfigTopics(const QString& name) const;
    [[nodiscard]] QStringList gatewayConfigTopics() const;

private:
    QString prefix_;
    QString clientId_;  // the modules' devices
    QString gatewayId_; // the gateway's own
    QString gatewayStatus_;
    QString gatewayInfo_;
    bool allowCommands_ = false;
};

// Config topics to empty, held a device at a time and spelt out only as they
// go, so that clearing a hundred thousand modules holds a name each.
class DiscoveryClears {
public:
    void addModule(const Discovery& discovery, const QString& name);
    void addGateway(const Discovery& discovery);
    [[nodiscard]] bool empty() const { return devices_.empty(); }
    [[nodiscard]] const QString& front();
    void pop();

private:
    struct Device {
        Discovery discovery; // as it was when the device was cleared
        QString name;        // of the module
        bool gateway = false;
    };
    std::deque<Device> devices_;
    QStringList current_; // the topics of devices_.front(), spelt out
    qsizetype next_ = 0;
};

} // namespace brimal::gateway
