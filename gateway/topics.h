#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

namespace brimal::gateway {

// Every topic the gateway publishes on or listens to, built in one place:
//
//   PREFIX/gateway/GATEWAY_ID/status      the gateway's own state (and last will)
//   PREFIX/MODULE/status | info | event | dropped | input/N | state
//   PREFIX/MODULE/reboot/set              commands, answered on …/result
//   PREFIX/MODULE/input/N/config/set
//   PREFIX/gateway/CLIENT_ID/seq/MODULE   with takeover: the module's numbers given out
//   PREFIX/gateway/CLIENT_ID/commands/MODULE  and its recent command ids and results
//
// GATEWAY_ID is the configured client id, or CLIENT_ID-K for shard K of a
// fleet (shard.h). Home Assistant's discovery topics are Discovery's
// (discovery.h).
class Topics {
public:
    // `gatewayId` empty: the client id.
    Topics(QString prefix, QString clientId, QString gatewayId = {})
        : prefix_(std::move(prefix)), clientId_(std::move(clientId)),
          gatewayId_(gatewayId.isEmpty() ? clientId_ : std::move(gatewayId)) {}

    [[nodiscard]] const QString& prefix() const { return prefix_; }
    // As configured: what the modules' Home Assistant ids are made of.
    [[nodiscard]] const QString& clientId() const { return clientId_; }
    // This gateway's own: its MQTT client id and the name in its own topics.
    [[nodiscard]] const QString& gatewayId() const { return gatewayId_; }
    [[nodiscard]] QString gatewayStatus() const;
    // PREFIX/gateway/GATEWAY_ID/modules: the names this gateway serves (retained).
    [[nodiscard]] QString gatewayModules() const;
    // PREFIX/gateway/GATEWAY_ID/info: what the gateway is and how it fares (retained).
    [[nodiscard]] QString gatewayInfo() const;
    // PREFIX/gateway/CLIENT_ID/seq/MODULE (retained, the fleet's own): the
    // highest number of the module's events that a shard has given or may give.
    [[nodiscard]] QString seqRecord(const QString& name) const;
    // The filter for every module's, and the name in one of them (empty: none).
    [[nodiscard]] QString seqRecords() const;
    [[nodiscard]] QString seqRecordName(const QString& topic) const;
    // PREFIX/gateway/CLIENT_ID/commands/MODULE (retained, the fleet's own):
    // the module's commands of the last minute that had an id, with their results.
    [[nodiscard]] QString commandRecord(const QString& name) const;
    [[nodiscard]] QString commandRecords() const;
    [[nodiscard]] QString commandRecordName(const QString& topic) const;
    // PREFIX/MODULE, the base of the module's own topics.
    [[nodiscard]] QString module(const QString& name) const;

    [[nodiscard]] static QString status(const QString& module);
    [[nodiscard]] static QString info(const QString& module);
    [[nodiscard]] static QString event(const QString& module);
    [[nodiscard]] static QString dropped(const QString& module);
    // The module's values as one JSON object (output "json" or "both").
    [[nodiscard]] static QString state(const QString& module);
    [[nodiscard]] static QString input(const QString& module, int n);
    // The input's options as last read from the module (retained).
    [[nodiscard]] static QString inputConfig(const QString& module, int n);
    // Every retained topic of a module: what clearing it empties.
    [[nodiscard]] static QStringList retained(const QString& module);
    // Where the result of a command on `commandTopic` (…/set) goes (…/result).
    [[nodiscard]] static QString result(const QString& commandTopic);

    // The filters that bring the commands of modules whose names have these
    // numbers of segments ('+' spans one segment only).
    [[nodiscard]] QStringList commandFilters(const QList<int>& segmentCounts) const;

private:
    [[nodiscard]] QString fleetRecordBase(const QString& kind) const;
    QString prefix_;
    QString clientId_;
    QString gatewayId_;
};

// A command for one of the configured modules, read from its topic.
struct CommandTopic {
    enum class Kind { Reboot, InputConfig };
    Kind kind = Kind::Reboot;
    int module = -1;   // index of the module in the configuration
    QString inputText; // InputConfig: the input as it stands in the topic
    QString resultTopic;
};

// Reads command topics by matching them against the configured module names,
// never by splitting at a fixed position, so a name may hold '/'.
class CommandTopicParser {
public:
    CommandTopicParser(const QString& prefix, const QStringList& moduleNames);

    // The command on `topic`; none when it is no command of these modules.
    [[nodiscard]] std::optional<CommandTopic> parse(const QString& topic) const;

private:
    QString base_; // PREFIX/
    QHash<QString, int> byName_;
};

} // namespace brimal::gateway
