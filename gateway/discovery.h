#pragma once

#include "gateway/config.h"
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
// The gateway's own device (each shard of a fleet is one): GATEWAY_ID
// escaped, with "brimal-" before it unless it begins with "brimal" already.
[[nodiscard]] QString gatewayNodeId(const QString& gatewayId);
// CLIENT__MODULE, CLIENT as in gatewayNodeId: a module's device, the same whichever gateway
// process (or shard of a fleet) watches it, as long as the configured client
// id stays.
[[nodiscard]] QString moduleNodeId(const QString& clientId, const QString& module);

struct DiscoveryForm {
    bool perComponent = false;
    bool jsonState = false; // the entities read PREFIX/MODULE/state
    // The node ids of gateways of 0.1.0: "brimal-" before every client
    // id, one that began with "brimal" too; only to empty what they left.
    bool earlierIds = false;

    friend bool operator==(const DiscoveryForm&, const DiscoveryForm&) = default;
};

// Home Assistant's MQTT discovery: the retained config messages that
// describe every module and the gateway itself as devices. By default one
// config per device at DISCOVERY_PREFIX/device/NODE_ID/config, its entities
// in "cmps" (Home Assistant 2024.11 and later); per component, each entity at
// DISCOVERY_PREFIX/COMPONENT/NODE_ID/OBJECT_ID/config (older Home Assistant,
// and openHAB). Either way each entity's unique_id is NODE_ID__OBJECT_ID.
// The entities read the module's topics, or with a JSON state its
// PREFIX/MODULE/state. Builds messages only; the gateway sends them.
class Discovery {
public:
    struct Message {
        QString topic;
        QByteArray payload; // empty: clears the entity (or device)
    };
    using Form = DiscoveryForm;

    Discovery() = default; // off
    // `prefix` empty: off.
    Discovery(QString prefix, const Topics& topics, bool allowCommands, Form form = {});

    [[nodiscard]] bool enabled() const { return !prefix_.isEmpty(); }
    [[nodiscard]] const QString& prefix() const { return prefix_; }
    [[nodiscard]] const Form& form() const { return form_; }
    // DISCOVERY_PREFIX/status, where Home Assistant says "online" when it starts.
    [[nodiscard]] QString statusTopic() const { return prefix_ + QStringLiteral("/status"); }

    // The configs of the module `name` whose topics begin with `moduleTopic`;
    // `info` (ModulePool::info(), empty until read) fills in the device's
    // model, version and serial number, `labels` the inputs' names and
    // classes. With `clearOthers`, the entities this gateway does not offer
    // (commands, when they are off) are cleared.
    [[nodiscard]] QList<Message> moduleConfigs(const QString& name, const QString& moduleTopic,
                                               const QJsonObject& info, const InputLabels& labels,
                                               bool clearOthers) const;
    // The same one at a time, so that one that waits for room costs no other.
    [[nodiscard]] int moduleConfigCount(bool clearOthers) const;
    [[nodiscard]] Message moduleConfig(const QString& name, const QString& moduleTopic,
                                       const QJsonObject& info, const InputLabels& labels,
                                       bool clearOthers, int index) const;
    // The gateway as a device: its connection, and how many modules it
    // serves and how many are online.
    [[nodiscard]] QList<Message> gatewayConfigs() const;

    // Every config topic a module may have: what clearing it empties.
    [[nodiscard]] QStringList moduleConfigTopics(const QString& name) const;
    [[nodiscard]] QStringList gatewayConfigTopics() const;

private:
    [[nodiscard]] QString gatewayNode() const;
    [[nodiscard]] QString moduleNode(const QString& name) const;

    QString prefix_;
    QString clientId_;  // the modules' devices
    QString gatewayId_; // the gateway's own
    QString gatewayStatus_;
    QString gatewayInfo_;
    bool allowCommands_ = false;
    Form form_;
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
