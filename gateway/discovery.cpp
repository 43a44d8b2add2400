#include "gateway/discovery.h"

#include "protocol/facts.h"
#include "protocol/version.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <tuple>

namespace brimal::gateway {

namespace {
const QString kAvailable = QStringLiteral("online");
const QString kNotAvailable = QStringLiteral("offline");

struct Entity {
    QString component;
    QString objectId;
};

QString configTopic(const QString& prefix, const Entity& entity, const QString& nodeId) {
    return QStringLiteral("%1/%2/%3/%4/config")
        .arg(prefix, entity.component, nodeId, entity.objectId);
}

enum class Kind { Input, Processing, Bounce, Reboot, Dropped };
struct ModuleEntity {
    Entity entity;
    Kind kind;
    int input = 0;
    bool command = false; // offered with --allow-commands only
};

// Every entity a module may have, in the order their configs go.
const QList<ModuleEntity>& moduleEntities() {
    static const QList<ModuleEntity> entities = [] {
        QList<ModuleEntity> all;
        for (int n = 0; n < protocol::kInputCount; ++n)
            all << ModuleEntity{{QStringLiteral("binary_sensor"),
                                 QStringLiteral("input-%1").arg(n)},
                                Kind::Input,
                                n,
                                false}
                << ModuleEntity{{QStringLiteral("switch"), QStringLiteral("processing-%1").arg(n)},
                                Kind::Processing,
                                n,
                                true}
                << ModuleEntity{{QStringLiteral("number"), QStringLiteral("bounce-%1").arg(n)},
                                Kind::Bounce,
                                n,
                                true};
        all << ModuleEntity{{QStringLiteral("button"), QStringLiteral("reboot")},
                            Kind::Reboot,
                            0,
                            true}
            << ModuleEntity{
                   {QStringLiteral("sensor"), QStringLiteral("dropped")}, Kind::Dropped, 0, false};
        return all;
    }();
    return entities;
}

const Entity kGatewayStatus{QStringLiteral("binary_sensor"), QStringLiteral("status")};
const Entity kGatewayModules{QStringLiteral("sensor"), QStringLiteral("modules")};
const Entity kGatewayOnline{QStringLiteral("sensor"), QStringLiteral("online")};

QList<Entity> gatewayEntities() {
    return {kGatewayStatus, kGatewayModules, kGatewayOnline};
}

QJsonObject availabilityOf(const QString& topic) {
    return {{QStringLiteral("topic"), topic},
            {QStringLiteral("payload_available"), kAvailable},
            {QStringLiteral("payload_not_available"), kNotAvailable}};
}

QJsonObject origin() {
    return {{QStringLiteral("name"), QStringLiteral("brimal-gateway")},
            {QStringLiteral("sw_version"), QStringLiteral(BRIMAL_VERSION)}};
}

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}
} // namespace

QString discoveryEscape(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        if ((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
            u == u'-') {
            out += text[i];
        } else if (u == u'_') {
            out += QStringLiteral("_u");
        } else if (u == u'/') {
            out += QStringLiteral("_s");
        } else {
            // A character beyond the first plane is a pair of UTF-16 units.
            const qsizetype units =
                text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()
                    ? 2
                    : 1;
            for (const char byte : text.mid(i, units).toUtf8())
                out += QStringLiteral("_x") + QString::number(static_cast<unsigned char>(byte), 16)
                                                  .rightJustified(2, u'0')
                                                  .toUpper();
            i += units - 1;
        }
    }
    return out;
}

QString gatewayNodeId(const QString& gatewayId) {
    // "brimal-gateway", not "brimal-brimal-gateway".
    const QString escaped = discoveryEscape(gatewayId);
    return gatewayId.startsWith(QStringLiteral("brimal")) ? escaped
                                                          : QStringLiteral("brimal-") + escaped;
}

QString moduleNodeId(const QString& clientId, const QString& module) {
    return gatewayNodeId(clientId) + QStringLiteral("__") + discoveryEscape(module);
}

Discovery::Discovery(QString prefix, const Topics& topics, bool allowCommands, Form form)
    : prefix_(std::move(prefix)), clientId_(topics.clientId()), gatewayId_(topics.gatewayId()),
      gatewayStatus_(topics.gatewayStatus()), gatewayInfo_(topics.gatewayInfo()),
      allowCommands_(allowCommands), form_(form) {}

namespace {
QString deviceTopic(const QString& prefix, const QString& nodeId) {
    return QStringLiteral("%1/device/%2/config").arg(prefix, nodeId);
}

// What an entity of a module says of itself, without the device, origin,
// availability and unique_id that every one of them shares. With a JSON
// state, the state topic is left to the caller.
QJsonObject entityBody(const ModuleEntity& e, const QString& moduleTopic, const InputLabels& labels,
                       bool json) {
    const QString n = QString::number(e.input);
    const QString options = Topics::inputConfig(moduleTopic, e.input);
    const QString setOptions = options + QStringLiteral("/set");
    // With a JSON state an option not read yet renders as None: unknown.
    const QString option = QStringLiteral("value_json.options[%1]").arg(n);
    const auto optionTemplate = [&](const QString& known) {
        return json ? QStringLiteral("{{ None if %1 is none else %2 }}").arg(option, known)
                    : QStringLiteral("{{ %1 }}").arg(known);
    };
    const QString optionBase = json ? option : QStringLiteral("value_json");
    QJsonObject body;
    switch (e.kind) {
    case Kind::Input: {
        const InputLabel& label = labels[static_cast<std::size_t>(e.input)];
        body = {{QStringLiteral("name"),
                 label.name.isEmpty() ? QStringLiteral("Input %1").arg(e.input) : label.name},
                {QStringLiteral("payload_on"), QStringLiteral("1")},
                {QStringLiteral("payload_off"), QStringLiteral("0")}};
        if (json)
            body.insert(QStringLiteral("value_template"),
                        QStringLiteral("{{ value_json.inputs[%1] }}").arg(n));
        else
            body.insert(QStringLiteral("state_topic"), Topics::input(moduleTopic, e.input));
        if (!label.deviceClass.isEmpty())
            body.insert(QStringLiteral("device_class"), label.deviceClass);
        break;
    }
    case Kind::Processing:
        body = {
            {QStringLiteral("name"), QStringLiteral("Input %1 processing").arg(e.input)},
            {QStringLiteral("value_template"),
             optionTemplate(QStringLiteral("'ON' if %1.processing else 'OFF'").arg(optionBase))},
            {QStringLiteral("state_on"), QStringLiteral("ON")},
            {QStringLiteral("state_off"), QStringLiteral("OFF")},
            {QStringLiteral("command_topic"), setOptions},
            {QStringLiteral("payload_on"), QStringLiteral("{\"processing\":true}")},
            {QStringLiteral("payload_off"), QStringLiteral("{\"processing\":false}")},
            {QStringLiteral("entity_category"), QStringLiteral("config")}};
        if (!json)
            body.insert(QStringLiteral("state_topic"), options);
        break;
    case Kind::Bounce:
        // The module counts in steps of 20 ms; Home Assistant shows milliseconds.
        body = {{QStringLiteral("name"), QStringLiteral("Input %1 bounce time").arg(e.input)},
                {QStringLiteral("value_template"),
                 optionTemplate(QStringLiteral("%1.duration * 20").arg(optionBase))},
                {QStringLiteral("command_topic"), setOptions},
                {QStringLiteral("command_template"),
                 QStringLiteral("{\"duration\":{{ (value / 20) | round(0) | int }}}")},
                {QStringLiteral("min"), 0},
                {QStringLiteral("max"), 255 * 20},
                {QStringLiteral("step"), 20},
                {QStringLiteral("unit_of_measurement"), QStringLiteral("ms")},
                {QStringLiteral("device_class"), QStringLiteral("duration")},
                {QStringLiteral("mode"), QStringLiteral("box")},
                {QStringLiteral("entity_category"), QStringLiteral("config")}};
        if (!json)
            body.insert(QStringLiteral("state_topic"), options);
        break;
    case Kind::Reboot:
        body = {{QStringLiteral("name"), QStringLiteral("Reboot")},
                {QStringLiteral("command_topic"), moduleTopic + QStringLiteral("/reboot/set")},
                {QStringLiteral("payload_press"), QStringLiteral("PRESS")},
                {QStringLiteral("device_class"), QStringLiteral("restart")},
                {QStringLiteral("entity_category"), QStringLiteral("config")}};
        break;
    case Kind::Dropped:
        // The gateway empties the count while it is zero.
        body = {{QStringLiteral("name"), QStringLiteral("Dropped events")},
                {QStringLiteral("value_template"), json ? QStringLiteral("{{ value_json.dropped }}")
                                                        : QStringLiteral("{{ value | int(0) }}")},
                {QStringLiteral("state_class"), QStringLiteral("total_increasing")},
                {QStringLiteral("entity_category"), QStringLiteral("diagnostic")}};
        if (!json)
            body.insert(QStringLiteral("state_topic"), Topics::dropped(moduleTopic));
        break;
    }
    return body;
}
} // namespace

QString Discovery::gatewayNode() const {
    return form_.earlierIds ? QStringLiteral("brimal-") + discoveryEscape(gatewayId_)
                            : gatewayNodeId(gatewayId_);
}

QString Discovery::moduleNode(const QString& name) const {
    return form_.earlierIds ? QStringLiteral("brimal-") + discoveryEscape(clientId_) +
                                  QStringLiteral("__") + discoveryEscape(name)
                            : moduleNodeId(clientId_, name);
}

int Discovery::moduleConfigCount(bool clearOthers) const {
    if (!form_.perComponent)
        return 1;
    if (allowCommands_ || clearOthers)
        return static_cast<int>(moduleEntities().size());
    int offered = 0;
    for (const ModuleEntity& e : moduleEntities())
        offered += e.command ? 0 : 1;
    return offered;
}

Discovery::Message Discovery::moduleConfig(const QString& name, const QString& moduleTopic,
                                           const QJsonObject& info, const InputLabels& labels,
                                           bool clearOthers, int index) const {
    const QString nodeId = moduleNode(name);
    // The maker's name as the modules' type names carry it (Brimal-1).
    QJsonObject device{{QStringLiteral("identifiers"), QJsonArray{nodeId}},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("manufacturer"), QStringLiteral("Brimal")},
                       {QStringLiteral("via_device"), gatewayNode()}};
    if (!info.isEmpty()) {
        const QString model = info.value(QStringLiteral("name")).toString();
        device.insert(QStringLiteral("model"), model.isEmpty()
                                                   ? QStringLiteral("type %1").arg(
                                                         info.value(QStringLiteral("type")).toInt())
                                                   : model);
        device.insert(QStringLiteral("sw_version"), info.value(QStringLiteral("version")));
        device.insert(QStringLiteral("serial_number"),
                      QString::number(info.value(QStringLiteral("serial")).toInteger()));
    }
    const QJsonArray availability{availabilityOf(gatewayStatus_),
                                  availabilityOf(Topics::status(moduleTopic))};
    const QString state = Topics::state(moduleTopic);
    const QString uniqueBase = nodeId + QStringLiteral("__");

    if (!form_.perComponent) {
        QJsonObject components;
        for (const ModuleEntity& e : moduleEntities()) {
            const bool offered = allowCommands_ || !e.command;
            if (!offered && !clearOthers)
                continue;
            // A component with its platform alone is one Home Assistant removes.
            QJsonObject body{{QStringLiteral("p"), e.entity.component}};
            if (offered) {
                body = entityBody(e, moduleTopic, labels, form_.jsonState);
                body.insert(QStringLiteral("p"), e.entity.component);
                body.insert(QStringLiteral("unique_id"), uniqueBase + e.entity.objectId);
            }
            components.insert(e.entity.objectId, body);
        }
        QJsonObject config{{QStringLiteral("dev"), device},
                           {QStringLiteral("o"), origin()},
                           {QStringLiteral("cmps"), components},
                           {QStringLiteral("availability"), availability},
                           {QStringLiteral("availability_mode"), QStringLiteral("all")}};
        if (form_.jsonState)
            config.insert(QStringLiteral("state_topic"), state);
        return {deviceTopic(prefix_, nodeId), compact(config)};
    }

    // Those offered first, then those to empty.
    const QList<ModuleEntity>& all = moduleEntities();
    const ModuleEntity* found = nullptr;
    bool clear = false;
    int k = index;
    for (const bool offered : {true, false}) {
        if (!offered && (allowCommands_ || !clearOthers))
            break;
        for (const ModuleEntity& e : all)
            if ((allowCommands_ || !e.command) == offered && k-- == 0) {
                found = &e;
                clear = !offered;
            }
        if (found)
            break;
    }
    Q_ASSERT(found);
    const ModuleEntity& e = *found;
    if (clear)
        return {configTopic(prefix_, e.entity, nodeId), {}};
    QJsonObject body = entityBody(e, moduleTopic, labels, form_.jsonState);
    if (form_.jsonState && e.kind != Kind::Reboot)
        body.insert(QStringLiteral("state_topic"), state);
    body.insert(QStringLiteral("unique_id"), uniqueBase + e.entity.objectId);
    body.insert(QStringLiteral("device"), device);
    body.insert(QStringLiteral("origin"), origin());
    body.insert(QStringLiteral("availability"), availability);
    body.insert(QStringLiteral("availability_mode"), QStringLiteral("all"));
    return {configTopic(prefix_, e.entity, nodeId), compact(body)};
}

QList<Discovery::Message> Discovery::moduleConfigs(const QString& name, const QString& moduleTopic,
                                                   const QJsonObject& info,
                                                   const InputLabels& labels,
                                                   bool clearOthers) const {
    QList<Message> messages;
    const int count = moduleConfigCount(clearOthers);
    for (int k = 0; k < count; ++k)
        messages << moduleConfig(name, moduleTopic, info, labels, clearOthers, k);
    return messages;
}

QList<Discovery::Message> Discovery::gatewayConfigs() const {
    const QString nodeId = gatewayNode();
    const QJsonObject device{{QStringLiteral("identifiers"), QJsonArray{nodeId}},
                             {QStringLiteral("name"), gatewayId_},
                             {QStringLiteral("model"), QStringLiteral("brimal-gateway")},
                             {QStringLiteral("sw_version"), QStringLiteral(BRIMAL_VERSION)}};
    const QJsonArray availability{availabilityOf(gatewayStatus_)};
    const auto counter = [&](const QString& key) {
        return QJsonObject{
            {QStringLiteral("state_topic"), gatewayInfo_},
            {QStringLiteral("value_template"), QStringLiteral("{{ value_json.%1 }}").arg(key)},
            {QStringLiteral("state_class"), QStringLiteral("measurement")},
            {QStringLiteral("availability"), availability}};
    };
    // The connection itself has no availability: "offline" must read as
    // disconnected, not as unknown.
    const QList<std::tuple<Entity, QString, QJsonObject>> entities{
        {kGatewayStatus,
         QStringLiteral("Connection"),
         {{QStringLiteral("state_topic"), gatewayStatus_},
          {QStringLiteral("payload_on"), kAvailable},
          {QStringLiteral("payload_off"), kNotAvailable},
          {QStringLiteral("device_class"), QStringLiteral("connectivity")}}},
        {kGatewayModules, QStringLiteral("Modules"), counter(QStringLiteral("modules"))},
        {kGatewayOnline, QStringLiteral("Modules online"), counter(QStringLiteral("online"))}};
    const auto body = [&](const Entity& entity, const QString& entityName, QJsonObject b) {
        b.insert(QStringLiteral("name"), entityName);
        b.insert(QStringLiteral("unique_id"), nodeId + QStringLiteral("__") + entity.objectId);
        b.insert(QStringLiteral("entity_category"), QStringLiteral("diagnostic"));
        return b;
    };
    if (!form_.perComponent) {
        QJsonObject components;
        for (const auto& [entity, entityName, b] : entities) {
            QJsonObject c = body(entity, entityName, b);
            c.insert(QStringLiteral("p"), entity.component);
            components.insert(entity.objectId, c);
        }
        return {{deviceTopic(prefix_, nodeId), compact({{QStringLiteral("dev"), device},
                                                        {QStringLiteral("o"), origin()},
                                                        {QStringLiteral("cmps"), components}})}};
    }
    QList<Message> messages;
    for (const auto& [entity, entityName, b] : entities) {
        QJsonObject c = body(entity, entityName, b);
        c.insert(QStringLiteral("device"), device);
        c.insert(QStringLiteral("origin"), origin());
        messages << Message{configTopic(prefix_, entity, nodeId), compact(c)};
    }
    return messages;
}

QStringList Discovery::moduleConfigTopics(const QString& name) const {
    const QString nodeId = moduleNode(name);
    if (!form_.perComponent)
        return {deviceTopic(prefix_, nodeId)};
    QStringList topics;
    for (const ModuleEntity& e : moduleEntities())
        topics << configTopic(prefix_, e.entity, nodeId);
    return topics;
}

QStringList Discovery::gatewayConfigTopics() const {
    const QString nodeId = gatewayNode();
    if (!form_.perComponent)
        return {deviceTopic(prefix_, nodeId)};
    QStringList topics;
    for (const Entity& entity : gatewayEntities())
        topics << configTopic(prefix_, entity, nodeId);
    return topics;
}

void DiscoveryClears::addModule(const Discovery& discovery, const QString& name) {
    if (discovery.enabled())
        devices_.push_back({discovery, name, false});
}

void DiscoveryClears::addGateway(const Discovery& discovery) {
    if (discovery.enabled())
        devices_.push_back({discovery, {}, true});
}

const QString& DiscoveryClears::front() {
    if (current_.isEmpty()) {
        const Device& device = devices_.front();
        current_ = device.gateway ? device.discovery.gatewayConfigTopics()
                                  : device.discovery.moduleConfigTopics(device.name);
        next_ = 0;
    }
    return current_[next_];
}

void DiscoveryClears::pop() {
    (void)front();
    if (++next_ < current_.size())
        return;
    current_.clear();
    devices_.pop_front();
}

} // namespace brimal::gateway
