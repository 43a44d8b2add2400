// Messages from the broker routed: Home Assistant's births, the earlier run's
// names, and commands to the modules they name.

#include "gateway/gateway.h"

#include "gateway/gateway_parts.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

namespace brimal::gateway {

namespace {
// What a command's result says when it failed; empty when it went well.
QString commandError(const protocol::RequestResult& result) {
    if (result.outcome == protocol::RequestResult::Outcome::NotConnected)
        return QStringLiteral("module offline");
    return QString::fromStdString(protocol::resultText(result));
}
// What the memory of command ids is keyed by.
QString commandKey(const QString& resultTopic, const QJsonValue& id) {
    if (id.isUndefined() || id.isNull())
        return {};
    return resultTopic + u'\n' +
           QString::fromUtf8(QJsonDocument(QJsonArray{id}).toJson(QJsonDocument::Compact));
}

const QString kRetainedRefused = QStringLiteral("retained commands are not carried out");
const QString kMovingRefused =
    QStringLiteral("the gateway is moving to another broker; not carried out");
} // namespace

void Gateway::forgetOldCommandIds(qint64 now) {
    while (!commandIdOrder_.empty() && (now - commandIdOrder_.front().second > kCommandIdNs ||
                                        commandIdOrder_.size() > kCommandIds)) {
        commandIds_.remove(commandIdOrder_.front().first);
        commandIdOrder_.pop_front();
    }
}

void Gateway::recordCommand(int index, const QString& resultTopic, const QJsonValue& id,
                            const QJsonObject& result) {
    const QString& name = modules_.config(index).name;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QJsonArray kept;
    for (const QJsonValue& entry : std::as_const(commandRecords_[name]))
        if (now - entry[QStringLiteral("at")].toInteger() <= kCommandIdNs / 1'000'000)
            kept.append(entry);
    kept.append(QJsonObject{{QStringLiteral("topic"), resultTopic},
                            {QStringLiteral("id"), id},
                            {QStringLiteral("result"), result},
                            {QStringLiteral("at"), now}});
    while (kept.size() > kRecordedCommands)
        kept.removeFirst();
    commandRecords_.insert(name, kept);
    if (mqtt_->isConnected())
        mqtt_->publish(topics_.commandRecord(name),
                       QJsonDocument(kept).toJson(QJsonDocument::Compact), true,
                       MqttClient::Window::Ignored);
}

void Gateway::noteCommandRecord(const QString& name, const QByteArray& payload) {
    if (!configured_.contains(name))
        return;
    const QJsonArray entries = QJsonDocument::fromJson(payload).array();
    if (entries.isEmpty()) {
        commandRecords_.remove(name);
        return;
    }
    QJsonArray kept;
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    const qint64 now = nowNs();
    forgetOldCommandIds(now);
    for (const QJsonValue& entry : entries) {
        const qint64 ageMs = nowMs - entry[QStringLiteral("at")].toInteger();
        const QJsonObject result = entry[QStringLiteral("result")].toObject();
        const QString key =
            commandKey(entry[QStringLiteral("topic")].toString(), entry[QStringLiteral("id")]);
        if (key.isEmpty() || ageMs < 0 || ageMs > kCommandIdNs / 1'000'000 || result.isEmpty())
            continue;
        kept.append(entry);
        if (kept.size() > kRecordedCommands || commandIds_.contains(key))
            continue; // this shard's own, or one it knows already
        commandIds_.insert(key, RememberedCommand{result, 0, now - ageMs * 1'000'000});
        commandIdOrder_.emplace_back(key, now);
    }
    commandRecords_.insert(name, kept);
}

void Gateway::onMessage(const QString& topic, const QByteArray& payload, bool retained) {
    if (stopping_)
        return;
    if (discovery_.enabled() && topic == discovery_.statusTopic()) {
        // A retained "online" is an old one: it comes when the gateway
        // subscribes. While the broker session changes, the new one sends
        // everything anyway.
        if (!retained && payload == "online" && !leaving())
            rediscover();
        return;
    }
    if (topic == topics_.gatewayModules()) {
        if (retained)
            clearGhosts(payload);
        return;
    }
    if (topic == topics_.gatewayInfo()) {
        // The earlier run's word, once; the gateway's own since then come back unretained.
        if (retained && !earlierRunRead_)
            clearEarlierForm(payload);
        earlierRunRead_ = true;
        return;
    }
    if (takeover_) {
        if (const QString name = topics_.seqRecordName(topic); !name.isEmpty()) {
            noteSeqRecord(name, payload);
            return;
        }
    }
    if (noteFleet(topic, payload, retained))
        return;
    if (!allowCommands_)
        return;
    if (takeover_) {
        if (const QString name = topics_.commandRecordName(topic); !name.isEmpty()) {
            noteCommandRecord(name, payload);
            return;
        }
    }
    const std::optional<CommandTopic> command = commands_.parse(topic);
    if (!command)
        return; // no command, or another gateway's module
    const int index = command->module;
    const QString& resultTopic = command->resultTopic;
    const bool reboot = command->kind == CommandTopic::Kind::Reboot;
    const CommandPayload parsed =
        reboot ? parseRebootPayload(payload) : parseInputConfigPayload(payload);
    if (parsed.verdict == CommandPayload::Verdict::Ignore)
        return; // an emptied retained command: no command, no result
    const QJsonValue id = parsed.id;
    if (!admitCommand(index, resultTopic, resultBody(QString(), id)))
        return;
    if (parsed.verdict == CommandPayload::Verdict::Refuse) {
        publishResult(index, resultTopic, resultBody(parsed.error, id));
        return;
    }
    if (retained) {
        // A retained command would run again each time the gateway starts.
        publishResult(index, resultTopic, resultBody(kRetainedRefused, id));
        return;
    }
    if (nextBroker_) {
        // The session it came on is ending: its asker hears so there.
        publishResult(index, resultTopic, resultBody(kMovingRefused, id));
        return;
    }
    // A command whose id came within the last minute on the same topic (a
    // retry, or a second gateway on the same modules) is answered from the
    // first one's result and not carried out again: a reboot never twice.
    const QString key = commandKey(resultTopic, id);
    if (!key.isEmpty()) {
        const qint64 now = nowNs();
        forgetOldCommandIds(now);
        auto seen = commandIds_.find(key);
        if (seen != commandIds_.end() && now - seen->atNs > kCommandIdNs) {
            commandIds_.erase(seen); // learnt from another shard, and old now
            seen = commandIds_.end();
        }
        if (seen != commandIds_.end()) {
            log(QCoreApplication::translate("Gateway",
                                            "%1: command id %2 seen again on %3: answered from "
                                            "the first, not carried out")
                    .arg(modules_.config(index).name,
                         QString::fromUtf8(
                             QJsonDocument(QJsonArray{id}).toJson(QJsonDocument::Compact))
                             .chopped(1)
                             .mid(1),
                         topic),
                Priority::Detail);
            if (seen->result)
                publishResult(index, resultTopic, *seen->result);
            else
                ++seen->waiting; // answered when the first is
            return;
        }
        commandIds_.insert(key, RememberedCommand{std::nullopt, 0, now});
        commandIdOrder_.emplace_back(key, now);
    }
    const quint64 number = ++lastCommand_;
    commandsAsked_.emplace(number, AskedCommand{index, resultTopic, id});
    const auto done = [this, index, resultTopic, id, number,
                       key](const protocol::RequestResult& result) {
        if (commandsAsked_.erase(number) == 0)
            return; // refused when the gateway moved to another broker
        const QJsonObject body = resultBody(commandError(result), id);
        publishResult(index, resultTopic, body);
        if (const auto it = commandIds_.find(key); !key.isEmpty() && it != commandIds_.end()) {
            for (int n = 0; n < it->waiting; ++n)
                publishResult(index, resultTopic, body);
            it->waiting = 0;
            it->result = body;
            if (takeover_ && modules_.has(index))
                recordCommand(index, resultTopic, id, body);
        }
    };
    if (reboot) {
        log(QCoreApplication::translate("Gateway", "%1: reboot asked for on %2")
                .arg(modules_.config(index).name, topic),
            Priority::Detail);
        modules_.reboot(index, done);
        return;
    }
    bool numberOk = false;
    const int input = command->inputText.toInt(&numberOk);
    if (!numberOk || input < 0 || input >= protocol::kInputCount ||
        command->inputText != QString::number(input)) {
        publishResult(index, resultTopic,
                      resultBody(QStringLiteral("no input %1: inputs are 0 to %2")
                                     .arg(command->inputText)
                                     .arg(protocol::kInputCount - 1),
                                 id));
        return;
    }
    // What the command leaves out stays as the module last said.
    const auto current = modules_.inputOptions(index, input);
    if ((!parsed.processing || !parsed.duration) && !current) {
        publishResult(index, resultTopic,
                      resultBody(QStringLiteral("input %1's options are not known yet: give "
                                                "both processing and duration")
                                     .arg(input),
                                 id));
        return;
    }
    modules_.setInputOptions(index, input,
                             parsed.processing.value_or(current ? current->processing : false),
                             parsed.duration.value_or(current ? current->duration : 0), done);
}

} // namespace brimal::gateway
