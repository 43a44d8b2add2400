// Messages from the broker routed: Home Assistant's births, the earlier run's
// names, and commands to the modules they name.

#include "gateway/gateway.h"

#include "gateway/gateway_parts.h"

#include <QCoreApplication>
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
} // namespace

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
    if (noteFleet(topic, payload))
        return;
    if (!allowCommands_)
        return;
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
        publishResult(index, resultTopic,
                      resultBody(QStringLiteral("retained commands are not carried out"), id));
        return;
    }
    if (nextBroker_) {
        // The session it came on is ending: its asker hears so there.
        publishResult(index, resultTopic,
                      resultBody(QStringLiteral("the gateway is moving to another broker; "
                                                "not carried out"),
                                 id));
        return;
    }
    // A command whose id came within the last minute on the same topic (a
    // retry, or a second gateway on the same modules) is answered from the
    // first one's result and not carried out again: a reboot never twice.
    const QString key =
        id.isUndefined() || id.isNull()
            ? QString()
            : resultTopic + u'\n' +
                  QString::fromUtf8(QJsonDocument(QJsonArray{id}).toJson(QJsonDocument::Compact));
    if (!key.isEmpty()) {
        const qint64 now = nowNs();
        while (!commandIdOrder_.empty() && (now - commandIdOrder_.front().second > kCommandIdNs ||
                                            commandIdOrder_.size() > kCommandIds)) {
            commandIds_.remove(commandIdOrder_.front().first);
            commandIdOrder_.pop_front();
        }
        const auto seen = commandIds_.find(key);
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
        commandIds_.insert(key, RememberedCommand{});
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
