#include "gateway/topics.h"

#include "protocol/facts.h"

namespace brimal::gateway {

namespace {
const QString kRebootSet = QStringLiteral("/reboot/set");
const QString kConfigSet = QStringLiteral("/config/set");
const QString kInput = QStringLiteral("/input/");
} // namespace

QString Topics::gatewayStatus() const {
    return QStringLiteral("%1/gateway/%2/status").arg(prefix_, gatewayId_);
}

QString Topics::gatewayModules() const {
    return QStringLiteral("%1/gateway/%2/modules").arg(prefix_, gatewayId_);
}

QString Topics::gatewayInfo() const {
    return QStringLiteral("%1/gateway/%2/info").arg(prefix_, gatewayId_);
}

QString Topics::fleetRecordBase(const QString& kind) const {
    return QStringLiteral("%1/gateway/%2/%3/").arg(prefix_, clientId_, kind);
}

QString Topics::seqRecord(const QString& name) const {
    return fleetRecordBase(QStringLiteral("seq")) + name;
}

QString Topics::seqRecords() const {
    return fleetRecordBase(QStringLiteral("seq")) + u'#';
}

QString Topics::seqRecordName(const QString& topic) const {
    const QString base = fleetRecordBase(QStringLiteral("seq"));
    return topic.startsWith(base) ? topic.mid(base.size()) : QString();
}

QString Topics::commandRecord(const QString& name) const {
    return fleetRecordBase(QStringLiteral("commands")) + name;
}

QString Topics::commandRecords() const {
    return fleetRecordBase(QStringLiteral("commands")) + u'#';
}

QString Topics::commandRecordName(const QString& topic) const {
    const QString base = fleetRecordBase(QStringLiteral("commands"));
    return topic.startsWith(base) ? topic.mid(base.size()) : QString();
}

QString Topics::module(const QString& name) const {
    return prefix_ + u'/' + name;
}

QString Topics::status(const QString& module) {
    return module + QStringLiteral("/status");
}

QString Topics::info(const QString& module) {
    return module + QStringLiteral("/info");
}

QString Topics::event(const QString& module) {
    return module + QStringLiteral("/event");
}

QString Topics::dropped(const QString& module) {
    return module + QStringLiteral("/dropped");
}

QString Topics::state(const QString& module) {
    return module + QStringLiteral("/state");
}

QString Topics::input(const QString& module, int n) {
    return module + kInput + QString::number(n);
}

QString Topics::inputConfig(const QString& module, int n) {
    return input(module, n) + QStringLiteral("/config");
}

QStringList Topics::retained(const QString& module) {
    QStringList topics{status(module), info(module), dropped(module), state(module)};
    for (int n = 0; n < protocol::kInputCount; ++n)
        topics << input(module, n) << inputConfig(module, n);
    return topics;
}

QString Topics::result(const QString& commandTopic) {
    return commandTopic.chopped(3) + QStringLiteral("result");
}

QStringList Topics::commandFilters(const QList<int>& segmentCounts) const {
    QStringList filters;
    for (int count : segmentCounts) {
        const QString name = QStringLiteral("/+").repeated(count);
        filters << prefix_ + name + QStringLiteral("/input/+/config/set")
                << prefix_ + name + QStringLiteral("/reboot/set");
    }
    return filters;
}

CommandTopicParser::CommandTopicParser(const QString& prefix, const QStringList& moduleNames)
    : base_(prefix + u'/') {
    byName_.reserve(moduleNames.size());
    for (int i = 0; i < moduleNames.size(); ++i)
        byName_.insert(moduleNames[i], i);
}

std::optional<CommandTopic> CommandTopicParser::parse(const QString& topic) const {
    if (!topic.startsWith(base_))
        return std::nullopt;
    const QStringView rest = QStringView(topic).mid(base_.size());
    CommandTopic command;
    QStringView name;
    if (rest.endsWith(kRebootSet)) {
        command.kind = CommandTopic::Kind::Reboot;
        name = rest.chopped(kRebootSet.size());
    } else if (rest.endsWith(kConfigSet)) {
        const QStringView head = rest.chopped(kConfigSet.size());
        const qsizetype at = head.lastIndexOf(kInput);
        if (at < 0)
            return std::nullopt;
        command.kind = CommandTopic::Kind::InputConfig;
        command.inputText = head.mid(at + kInput.size()).toString();
        if (command.inputText.contains(u'/'))
            return std::nullopt;
        name = head.first(at);
    } else {
        return std::nullopt;
    }
    const auto found = byName_.constFind(name.toString());
    if (found == byName_.constEnd())
        return std::nullopt; // another gateway's module
    command.module = *found;
    command.resultTopic = Topics::result(topic);
    return command;
}

} // namespace brimal::gateway
